// The keys and values of HKEY_CURRENT_USER in memory, and their REGEDIT4
// text form:
//
//     REGEDIT4
//
//     [HKEY_CURRENT_USER\SOFTWARE\Maker\Program]
//     "Text"="a \"quoted\" C:\\path"
//     "Number"=dword:0000002a
//     "Other"=hex(7):61,00,00
//
// Key paths here are relative to HKEY_CURRENT_USER ("" is the root) and
// compare without regard to ASCII case, keeping the spelling they were made
// with. Texts (REG_SZ, REG_EXPAND_SZ) are kept without their NUL.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Types.h"

namespace win32::registry {

struct RegistryValue {
    std::string name;  // "" is the key's default value, written as @
    DWORD type = 0;
    std::string data;  // the bytes; a text without its terminating NUL
    bool removed = false;  // deleted; left in place so later positions hold
};

struct RegistryKey {
    std::string path;
    std::vector<RegistryValue> values;  // in the order they were first set
    std::unordered_map<std::string, std::size_t> byName;  // lower-case name to position
};

// ASCII case-insensitive equality, the registry's rule for names.
bool SameName(const std::string& a, const std::string& b);

// Every operation takes time in proportion to the names it is given (and
// the hive's size only through a logarithm), so reading a file is linear.
// A key exists when it was made or when a key below it was: the keys above
// a key read from the file are not added to the file, the keys above one
// made by RegCreateKeyExA are.
class RegistryHive {
public:
    // Reads the text. Returns false when some of it could not be read (no
    // REGEDIT4 line first, lines of no known form, keys outside
    // HKEY_CURRENT_USER, NUL bytes); what could be read is kept. An empty
    // text is an empty hive.
    bool Parse(const std::string& text);
    // The text form: keys sorted by path, so every key follows the keys above it.
    std::string Format() const;

    // True for a key that was made and for every key above one.
    bool HasKey(const std::string& path) const;
    // The key when it was made itself, else null.
    RegistryKey* FindKey(const std::string& path);
    // The key, made when missing; with withAbove, every missing key above it
    // is made too. *created tells whether the key did not exist before.
    RegistryKey& CreateKey(const std::string& path, bool withAbove, bool* created);
    // Removes the key and every key below it.
    void DeleteTree(const std::string& path);

    static const RegistryValue* FindValue(const RegistryKey& key, const std::string& name);
    static void SetValue(RegistryKey& key, const std::string& name, DWORD type, const std::string& data);
    static void DeleteValue(RegistryKey& key, const std::string& name);

private:
    // By lower-case path, which is also the order of the text form.
    std::map<std::string, RegistryKey> keys;
};

}  // namespace win32::registry
