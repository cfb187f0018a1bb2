// The program's settings in the per-user registry, and the small helpers
// that read and write them. Every value is text (REG_SZ) under SettingsKey of
// HKEY_CURRENT_USER; a missing key or value, and any registry error, leaves
// the caller's default in place.
#pragma once

#include "foundation/TextString.h"
#include "platform/Win32.h"

inline constexpr const char* SettingsKey = "SOFTWARE\\Zorvan Teskel\\Http Proxy Server";
inline constexpr const char* MainDirectoryValue = "MainDirectory";
inline constexpr const char* RecvPermitSizeValue = "RecvPermitSize";
inline constexpr const char* ListenAddressValue = "ListenAddress";
inline constexpr const char* ConnectPortsValue = "ConnectPorts";
inline constexpr const char* DefaultListenAddress = "127.0.0.1";

// 1 when the value was read into out; 0 otherwise (out is empty after a
// failed read of the data).
int ReadRegistryString(win32::HKEY root, const char* subKey, const char* valueName, TextString& out);
// 1 when the key could be opened or created; the result of storing the
// value is not looked at.
int WriteRegistryString(win32::HKEY root, const char* subKey, const char* valueName, const char* text);
// 1 when out holds the process's current directory.
int GetCurrentDirectoryString(TextString& out);

// The C runtime's decimal conversion (leading blanks, a sign, digits; no
// digits gives 0), saturating instead of overflowing.
long long DecimalValue(const char* text);
// A dotted IPv4 address of exactly four decimal parts 0..255 without
// leading zeros into *address (network order); 0 for any other text.
int ParseDottedAddress(const char* text, win32::u_long* address);
