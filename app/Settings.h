// The program's settings in the per-user registry, and the small helpers
// that read and write them. Every value is text (REG_SZ) under SettingsKey of
// HKEY_CURRENT_USER; a missing key or value, and any registry error, leaves
// the caller's default in place.
#pragma once

#include <string>
#include <vector>

#include "foundation/TextString.h"
#include "net/IpAddress.h"
#include "platform/Win32.h"

inline constexpr const char* SettingsKey = "SOFTWARE\\Zorvan Teskel\\Http Proxy Server";
inline constexpr const char* MainDirectoryValue = "MainDirectory";
inline constexpr const char* RecvPermitSizeValue = "RecvPermitSize";
inline constexpr const char* ListenAddressValue = "ListenAddress";
inline constexpr const char* ListenPortValue = "ListenPort";
inline constexpr const char* ConnectPortsValue = "ConnectPorts";
inline constexpr const char* RecvRatesValue = "RecvRates";
inline constexpr const char* RecvSmoothValue = "RecvSmooth";
inline constexpr const char* RecvLatencyValue = "RecvLatency";
// Both loopbacks; the second is left out silently where the system has no IPv6.
inline constexpr const char* DefaultListenAddress = "127.0.0.1 ::1";
inline constexpr int DefaultListenPort = 8080;
// Seconds a browser may take nothing of what the proxy has for it; a tunnel
// may carry nothing either way for TunnelIdleFactor times as long.
inline constexpr const char* IdleTimeoutValue = "IdleTimeout";
inline constexpr long long IdleTimeoutMinSeconds = 1;
inline constexpr long long IdleTimeoutMaxSeconds = 86400;
inline constexpr int TunnelIdleFactor = 10;
// Sessions served at once.
inline constexpr const char* MaxSessionsValue = "MaxSessions";
inline constexpr long long MaxSessionsMin = 1;
inline constexpr long long MaxSessionsMax = 20000;
// Seconds an origin may take to begin its answer once it has the whole
// request (and may pause inside its head); 0 for no limit.
inline constexpr const char* OriginTimeoutValue = "OriginTimeout";
inline constexpr long long OriginTimeoutMinSeconds = 0;
inline constexpr long long OriginTimeoutMaxSeconds = 86400;

// 1 when the value was read into out; 0 otherwise (out is empty after a
// failed read of the data).
int ReadRegistryString(win32::HKEY root, const char* subKey, const char* valueName, TextString& out);
// 1 when the key could be opened or created. *status, when given, receives
// the result of storing the value (or of opening the key, when that failed).
int WriteRegistryString(win32::HKEY root, const char* subKey, const char* valueName, const char* text,
                        win32::LSTATUS* status = nullptr);
// Why a value could not be stored, for a line that tells the user.
const char* StoreFailureText(win32::LSTATUS status);
// 1 when out holds the process's current directory.
int GetCurrentDirectoryString(TextString& out);

// The C runtime's decimal conversion (leading blanks, a sign, digits; no
// digits gives 0), saturating instead of overflowing.
long long DecimalValue(const char* text);
// A "ListenAddress" value: IPv4 and IPv6 addresses separated by blanks,
// tabs or commas (0.0.0.0 and :: for every address of a family; an IPv6
// address may stand in brackets), each kept once, in the order given. 1 with
// addresses set; 0 when the text holds anything else or no address.
int ParseListenAddresses(const char* text, std::vector<IpAddress>& addresses);
// A whole number setting: decimal digits only (blanks around them allowed),
// from low to high. 1 with *value set; 0 otherwise.
int ParseWholeNumber(const char* text, long long low, long long high, long long* value);
// A "ListenPort" value: a whole number from 1 to 65535. 1 with *port set; 0 otherwise.
int ParseListenPort(const char* text, int* port);
// The words of a list setting: what stands between blanks, tabs and commas.
std::vector<std::string> SettingWords(const char* text);
// A "RecvRates" value: nine rates in bytes per second, separated by blanks,
// tabs or commas, increasing and from 100 to 100,000,000. 1 with table set;
// 0 otherwise.
int ParseRateTable(const char* text, int* table);
