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

#include <string>
#include <vector>

#include "platform/Types.h"

namespace win32::registry {

struct RegistryValue {
    std::string name;  // "" is the key's default value, written as @
    DWORD type = 0;
    std::string data;  // the bytes; a text without its terminating NUL
};

struct RegistryKey {
    std::string path;
    std::vector<RegistryValue> values;  // in the order they were first set
};

// ASCII case-insensitive equality, the registry's rule for names.
bool SameName(const std::string& a, const std::string& b);

class RegistryHive {
public:
    // Reads the text. Returns false when some of it could not be read (no
    // REGEDIT4 line first, lines of no known form, keys outside
    // HKEY_CURRENT_USER, NUL bytes); what could be read is kept. An empty
    // text is an empty hive.
    bool Parse(const std::string& text);
    // The text form: keys sorted by path, so every key follows the keys above it.
    std::string Format() const;

    RegistryKey* FindKey(const std::string& path);
    // The key, made with every key above it when missing; *created tells
    // whether the key itself was new.
    RegistryKey& CreateKey(const std::string& path, bool* created);
    // Removes the key and every key below it.
    void DeleteTree(const std::string& path);

    static const RegistryValue* FindValue(const RegistryKey& key, const std::string& name);
    static void SetValue(RegistryKey& key, const std::string& name, DWORD type, const std::string& data);
    static void DeleteValue(RegistryKey& key, const std::string& name);

    const std::vector<RegistryKey>& Keys() const { return keys; }

private:
    std::vector<RegistryKey> keys;
};

}  // namespace win32::registry
