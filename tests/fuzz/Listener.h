// The engine's side of a fuzz target's connections: a listening socket on
// loopback that lives for the whole run, and for each input a connected
// pair, a plain writer socket (Writer.h) and the engine's TcpSocket.
#pragma once

#include <cstddef>
#include <memory>

#include "net/TcpSocket.h"

// Prints "<target> fuzz: <what>" and aborts when condition is false.
void FuzzCheck(bool condition, const char* target, const char* what);

class FuzzListener {
public:
    // Starts the socket library and listens on 127.0.0.1; aborts on failure.
    explicit FuzzListener(const char* target);

    // A new connection: *writer gets the plain socket (OpenWriter, with room
    // for `bytes` unread bytes), the result is the engine's side of it.
    std::unique_ptr<TcpSocket> Connect(std::size_t bytes, int* writer);

private:
    const char* target;
    TcpSocket socket;
    unsigned short port = 0;
};
