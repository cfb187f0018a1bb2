// The outside party of a fuzz input: a plain loopback socket that writes the
// input and half-closes, so that the engine's side reads it to its end, or
// reads what the engine sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A socket connected to 127.0.0.1:port with room for `bytes` unread bytes; minus errno on failure.
int OpenWriter(unsigned short port, std::size_t bytes);
// Sends all bytes and shuts the sending direction; false when that fails.
bool WriteAndHalfClose(int fd, const std::uint8_t* data, std::size_t size);
// Everything there is to read on fd now, without waiting.
std::string ReadWhatIsThere(int fd);
// Closes with a reset, so that a million inputs leave no TIME_WAIT behind.
void AbortWriter(int fd);
