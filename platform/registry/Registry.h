// The per-user registry (HKEY_CURRENT_USER) of the platform layer. It is one
// text file in the REGEDIT4 format, so a person can read and edit it:
// $XDG_CONFIG_HOME/zorvan/registry.reg, else ~/.config/zorvan/registry.reg.
// Every call reads the file afresh under a lock shared by all processes of
// the user, and every change replaces the file atomically, so two programs
// never lose each other's values. A file that cannot be read whole is copied
// aside (registry.reg.damaged-<time>) before it is rewritten from what could
// be read, and a line on standard error says where the copy is.
//
// The calls return an error code (ERROR_SUCCESS, 0, on success) and leave
// the thread's last error alone, as the registry calls of Windows do. Key
// and value names compare without regard to ASCII case. A REG_SZ text ends
// at its first NUL or at the end of the data given, and reads back with one
// NUL, whether or not the writer counted a NUL.
#pragma once

#include "platform/Types.h"

namespace win32 {

using LSTATUS = LONG;
using REGSAM = DWORD;
using PHKEY = HKEY*;
using LPBYTE = BYTE*;

inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// Access rights; a key opened without KEY_SET_VALUE cannot be written.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0000;
constexpr DWORD REG_OPTION_VOLATILE = 0x0001;  // not supported here

// Dispositions of RegCreateKeyExA.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr LONG ERROR_WRITE_FAULT = 29;
constexpr LONG ERROR_READ_FAULT = 30;
constexpr LONG ERROR_DISK_FULL = 112;
constexpr LONG ERROR_MORE_DATA = 234;
// The settings file is there but is not one that can be read or replaced
// (not a regular file, or too large and not movable aside).
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_KEY_DELETED = 1018;

// Creates the key (and every key above it) or opens it when it exists.
// Reserved must be 0; the class and the security attributes are ignored.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
// Opens an existing key; ERROR_FILE_NOT_FOUND when there is none. A null or
// empty subKey opens key itself again.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
// Type and data of a value. With data null, *size receives the size of the
// data; with a buffer smaller than the data, ERROR_MORE_DATA and *size the
// size needed. A missing value gives ERROR_FILE_NOT_FOUND.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Stores a value (a null or empty name is the key's default value).
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// Closes a handle from RegCreateKeyExA or RegOpenKeyExA; HKEY_CURRENT_USER
// itself closes without effect.
LSTATUS RegCloseKey(HKEY key);

inline LSTATUS RegCreateKeyEx(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                              LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition)
{
    return RegCreateKeyExA(key, subKey, reserved, keyClass, options, access, security, result, disposition);
}
inline LSTATUS RegOpenKeyEx(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result)
{
    return RegOpenKeyExA(key, subKey, options, access, result);
}
inline LSTATUS RegQueryValueEx(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    return RegQueryValueExA(key, valueName, reserved, type, data, size);
}
inline LSTATUS RegSetValueEx(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size)
{
    return RegSetValueExA(key, valueName, reserved, type, data, size);
}

}  // namespace win32
