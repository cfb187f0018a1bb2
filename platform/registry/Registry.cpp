// The registry calls over the hive file. An open key is a handle value from
// a counter (never reused in the life of the process) that names a key path
// and the access it was opened with; every call reads the file afresh, so a
// value another process stored is seen at once.
#include "platform/registry/Registry.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/kernel/Kernel.h"
#include "platform/registry/RegistryFile.h"

namespace win32 {

namespace {

using registry::RegistryHive;
using registry::RegistryKey;
using registry::RegistryValue;

struct OpenKey {
    std::string path;
    REGSAM access = 0;
};

class KeyTable {
public:
    HKEY Add(const std::string& path, REGSAM access)
    {
        std::lock_guard<std::mutex> guard(lock);
        next += 4;
        keys[next] = OpenKey{path, access};
        return reinterpret_cast<HKEY>(next);
    }
    bool Find(HKEY key, OpenKey& out)
    {
        if (key == HKEY_CURRENT_USER) {
            out = OpenKey{std::string(), KEY_ALL_ACCESS};
            return true;
        }
        std::lock_guard<std::mutex> guard(lock);
        const auto found = keys.find(reinterpret_cast<std::uintptr_t>(key));
        if (found == keys.end()) {
            return false;
        }
        out = found->second;
        return true;
    }
    bool Remove(HKEY key)
    {
        std::lock_guard<std::mutex> guard(lock);
        return keys.erase(reinterpret_cast<std::uintptr_t>(key)) == 1;
    }

private:
    std::mutex lock;
    std::uintptr_t next = 0x10000;
    std::unordered_map<std::uintptr_t, OpenKey> keys;
};

KeyTable& Keys()
{
    static KeyTable* table = new KeyTable;  // never destroyed: static destructors may still close keys
    return *table;
}

bool HasControlCharacter(const char* text)
{
    for (const char* c = text; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The path of subKey below parent; false for names the file cannot hold
// and for empty parts (a trailing backslash is allowed).
bool JoinPath(const std::string& parent, LPCSTR subKey, std::string& out)
{
    out = parent;
    if (subKey == nullptr || subKey[0] == '\0') {
        return true;
    }
    std::string relative(subKey);
    if (HasControlCharacter(subKey)) {
        return false;
    }
    if (relative.back() == '\\') {
        relative.pop_back();
    }
    if (relative.empty() || relative.front() == '\\' || relative.find("\\\\") != std::string::npos) {
        return false;
    }
    out = parent.empty() ? relative : parent + "\\" + relative;
    return true;
}

}  // namespace

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition)
{
    if (result == nullptr || reserved != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    if (options == REG_OPTION_VOLATILE) {
        return ERROR_NOT_SUPPORTED;
    }
    if (options != REG_OPTION_NON_VOLATILE) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey parent;
    if (!Keys().Find(key, parent)) {
        return ERROR_INVALID_HANDLE;
    }
    std::string path;
    if (!JoinPath(parent.path, subKey, path)) {
        return ERROR_INVALID_PARAMETER;
    }
    bool created = false;
    const LONG status = registry::WithHive([&](RegistryHive& hive, bool* changed) -> LONG {
        if (path.empty()) {
            created = false;
            return ERROR_SUCCESS;
        }
        const bool made = hive.FindKey(path) == nullptr;
        hive.CreateKey(path, true, &created);
        *changed = made;
        return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) {
        return status;
    }
    *result = Keys().Add(path, access);
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result)
{
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    OpenKey parent;
    if (!Keys().Find(key, parent)) {
        return ERROR_INVALID_HANDLE;
    }
    std::string path;
    if (!JoinPath(parent.path, subKey, path)) {
        return ERROR_FILE_NOT_FOUND;
    }
    const LONG status = registry::WithHive(
        [&](RegistryHive& hive, bool*) -> LONG { return hive.HasKey(path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; });
    if (status != ERROR_SUCCESS) {
        return status;
    }
    *result = Keys().Add(path, access);
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    if (reserved != nullptr || (data != nullptr && size == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    if (!Keys().Find(key, open)) {
        return ERROR_INVALID_HANDLE;
    }
    if ((open.access & KEY_QUERY_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    const std::string name = valueName != nullptr ? valueName : "";
    RegistryValue found;
    const LONG status = registry::WithHive([&](RegistryHive& hive, bool*) -> LONG {
        RegistryKey* stored = hive.FindKey(open.path);
        if (stored == nullptr) {
            return hive.HasKey(open.path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        }
        const RegistryValue* value = RegistryHive::FindValue(*stored, name);
        if (value == nullptr) {
            return ERROR_FILE_NOT_FOUND;
        }
        found = *value;
        return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::string bytes = found.data;
    if (found.type == REG_SZ || found.type == REG_EXPAND_SZ) {
        bytes += '\0';  // texts always read back with their NUL
    }
    if (type != nullptr) {
        *type = found.type;
    }
    if (size == nullptr) {
        return ERROR_SUCCESS;
    }
    const DWORD needed = static_cast<DWORD>(bytes.size());
    if (data == nullptr) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    *size = needed;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size)
{
    if (reserved != 0 || (data == nullptr && size != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (type == REG_DWORD && size != 4) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::string name = valueName != nullptr ? valueName : "";
    if (HasControlCharacter(name.c_str())) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    if (!Keys().Find(key, open)) {
        return ERROR_INVALID_HANDLE;
    }
    if ((open.access & KEY_SET_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    const std::string bytes(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
    return registry::WithHive([&](RegistryHive& hive, bool* changed) -> LONG {
        RegistryKey* stored = hive.FindKey(open.path);
        if (stored == nullptr) {
            if (!hive.HasKey(open.path)) {
                return ERROR_KEY_DELETED;
            }
            stored = &hive.CreateKey(open.path, false, nullptr);
        }
        RegistryHive::SetValue(*stored, name, type, bytes);
        *changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCloseKey(HKEY key)
{
    if (key == HKEY_CURRENT_USER) {
        return ERROR_SUCCESS;
    }
    return Keys().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace win32
