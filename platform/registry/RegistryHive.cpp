#include "platform/registry/RegistryHive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/registry/Registry.h"

namespace win32::registry {

namespace {

constexpr const char* Header = "REGEDIT4";
constexpr const char* RootName = "HKEY_CURRENT_USER";

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string LowerCopy(const std::string& text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

std::string Trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool StartsWithName(const std::string& text, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    return text.size() >= length && SameName(text.substr(0, length), prefix);
}

// A quoted string starting at text[at] == '"': its content with \\ and \"
// undone, and at moved past the closing quote. A backslash before any other
// character stays as it is, so hand-written paths survive.
bool ReadQuoted(const std::string& text, std::size_t& at, std::string& out)
{
    out.clear();
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            at = i + 1;
            return true;
        }
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            out += text[++i];
            continue;
        }
        out += c;
    }
    return false;
}

std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = Lower(c);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// "xx,xx,..." (blanks allowed around the commas) into bytes.
bool ReadHexBytes(const std::string& text, std::string& out)
{
    out.clear();
    const std::string body = Trim(text);
    if (body.empty()) {
        return true;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = body.find(',', start);
        const std::string item =
            Trim(body.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0) {
            return false;
        }
        out += static_cast<char>(HexDigit(item[0]) * 16 + HexDigit(item[1]));
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

std::string HexBytes(const std::string& data)
{
    std::string out;
    char byte[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(data[i]));
        if (i > 0) {
            out += ',';
        }
        out += byte;
    }
    return out;
}

bool IsText(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

// A text can go between quotes when it holds no control characters.
bool Printable(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::string CutAtNul(const std::string& data)
{
    return data.substr(0, data.find('\0'));
}

// The data after "name"=; false when it has no known form. *remove is set
// for the deletion mark "-".
bool ReadData(const std::string& text, DWORD& type, std::string& data, bool& remove)
{
    remove = false;
    const std::string body = Trim(text);
    if (body == "-") {
        remove = true;
        return true;
    }
    if (!body.empty() && body[0] == '"') {
        std::size_t at = 0;
        if (!ReadQuoted(body, at, data) || at != body.size()) {
            return false;
        }
        type = REG_SZ;
        return true;
    }
    if (StartsWithName(body, "dword:")) {
        const std::string digits = body.substr(6);
        if (digits.empty() || digits.size() > 8) {
            return false;
        }
        DWORD value = 0;
        for (const char c : digits) {
            const int digit = HexDigit(c);
            if (digit < 0) {
                return false;
            }
            value = value * 16 + static_cast<DWORD>(digit);
        }
        type = REG_DWORD;
        data.assign(4, '\0');
        for (int i = 0; i < 4; ++i) {
            data[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
        return true;
    }
    if (StartsWithName(body, "hex:")) {
        type = REG_BINARY;
        return ReadHexBytes(body.substr(4), data);
    }
    if (StartsWithName(body, "hex(")) {
        const std::size_t close = body.find("):");
        if (close == std::string::npos || close == 4 || close > 12) {
            return false;
        }
        DWORD value = 0;
        for (std::size_t i = 4; i < close; ++i) {
            const int digit = HexDigit(body[i]);
            if (digit < 0) {
                return false;
            }
            value = value * 16 + static_cast<DWORD>(digit);
        }
        type = value;
        if (!ReadHexBytes(body.substr(close + 2), data)) {
            return false;
        }
        if (IsText(type)) {
            data = CutAtNul(data);
        }
        return true;
    }
    return false;
}

// "[HKEY_CURRENT_USER\a\b]" to "a\b"; false for keys of other roots and for
// empty path parts.
bool ReadSectionPath(const std::string& inside, std::string& path)
{
    if (!StartsWithName(inside, RootName)) {
        return false;
    }
    const std::size_t rootLength = std::strlen(RootName);
    if (inside.size() == rootLength) {
        path.clear();
        return true;
    }
    if (inside[rootLength] != '\\') {
        return false;
    }
    path = inside.substr(rootLength + 1);
    if (path.empty() || path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string::npos) {
        return false;
    }
    return true;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool RegistryHive::Parse(const std::string& source)
{
    keys.clear();
    if (source.empty()) {
        return true;
    }
    bool whole = source.find('\0') == std::string::npos;
    std::string text = source;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    const std::vector<std::string> lines = SplitLines(text);
    bool headerSeen = false;
    RegistryKey* current = nullptr;
    bool inSection = false;  // a section was opened (perhaps one that is ignored)
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = Trim(lines[i]);
        // Hex data may go on over several lines, each but the last ending in a backslash.
        if (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
            while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) {
                line.pop_back();
                line += Trim(lines[++i]);
            }
        }
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (!headerSeen) {
            headerSeen = true;
            if (line == Header) {
                continue;
            }
            whole = false;
        }
        if (line[0] == '[') {
            inSection = true;
            current = nullptr;
            if (line.back() != ']') {
                whole = false;
                continue;
            }
            std::string inside = line.substr(1, line.size() - 2);
            const bool remove = !inside.empty() && inside[0] == '-';
            if (remove) {
                inside.erase(0, 1);
            }
            std::string path;
            if (!ReadSectionPath(inside, path)) {
                whole = false;
                continue;
            }
            if (remove) {
                DeleteTree(path);
                continue;
            }
            current = &CreateKey(path, false, nullptr);
            continue;
        }
        std::string name;
        std::size_t at = 0;
        if (line[0] == '@') {
            at = 1;
        } else if (line[0] != '"' || !ReadQuoted(line, at, name)) {
            whole = false;
            continue;
        }
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        DWORD type = 0;
        std::string data;
        bool remove = false;
        if (at >= line.size() || line[at] != '=' || !ReadData(line.substr(at + 1), type, data, remove)) {
            whole = false;
            continue;
        }
        if (current == nullptr) {
            // A value outside any key, or under a key that could not be read.
            if (!inSection) {
                whole = false;
            }
            continue;
        }
        if (remove) {
            DeleteValue(*current, name);
        } else {
            SetValue(*current, name, type, data);
        }
    }
    return whole;
}

std::string RegistryHive::Format() const
{
    std::string out = std::string(Header) + "\n\n";
    for (const auto& [lowerPath, key] : keys) {
        out += "[";
        out += RootName;
        if (!key.path.empty()) {
            out += "\\" + key.path;
        }
        out += "]\n";
        for (const RegistryValue& value : key.values) {
            if (value.removed) {
                continue;
            }
            out += value.name.empty() ? std::string("@") : Quoted(value.name);
            out += "=";
            if (value.type == REG_SZ && Printable(value.data)) {
                out += Quoted(value.data);
            } else if (value.type == REG_DWORD && value.data.size() == 4) {
                DWORD number = 0;
                for (int i = 3; i >= 0; --i) {
                    number = number * 256 + static_cast<unsigned char>(value.data[i]);
                }
                char digits[16];
                std::snprintf(digits, sizeof digits, "dword:%08x", number);
                out += digits;
            } else if (value.type == REG_BINARY) {
                out += "hex:" + HexBytes(value.data);
            } else {
                char prefix[24];
                std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
                out += prefix;
                out += HexBytes(IsText(value.type) ? value.data + std::string(1, '\0') : value.data);
            }
            out += "\n";
        }
        out += "\n";
    }
    return out;
}

bool RegistryHive::HasKey(const std::string& path) const
{
    const std::string lower = LowerCopy(path);
    if (lower.empty() || keys.count(lower) != 0) {
        return true;
    }
    const std::string below = lower + "\\";
    const auto next = keys.lower_bound(below);
    return next != keys.end() && next->first.compare(0, below.size(), below) == 0;
}

RegistryKey* RegistryHive::FindKey(const std::string& path)
{
    const auto found = keys.find(LowerCopy(path));
    return found != keys.end() ? &found->second : nullptr;
}

RegistryKey& RegistryHive::CreateKey(const std::string& path, bool withAbove, bool* created)
{
    if (created != nullptr) {
        *created = !HasKey(path);
    }
    if (withAbove) {
        for (std::size_t cut = path.find('\\'); cut != std::string::npos; cut = path.find('\\', cut + 1)) {
            const std::string above = path.substr(0, cut);
            keys.try_emplace(LowerCopy(above), RegistryKey{above, {}, {}});
        }
    }
    return keys.try_emplace(LowerCopy(path), RegistryKey{path, {}, {}}).first->second;
}

void RegistryHive::DeleteTree(const std::string& path)
{
    const std::string lower = LowerCopy(path);
    if (lower.empty()) {
        keys.clear();
        return;
    }
    keys.erase(lower);
    // The keys below sort together: after "path\" and before "path]" (']' follows '\').
    keys.erase(keys.lower_bound(lower + "\\"), keys.lower_bound(lower + "]"));
}

const RegistryValue* RegistryHive::FindValue(const RegistryKey& key, const std::string& name)
{
    const auto found = key.byName.find(LowerCopy(name));
    return found != key.byName.end() ? &key.values[found->second] : nullptr;
}

void RegistryHive::SetValue(RegistryKey& key, const std::string& name, DWORD type, const std::string& data)
{
    const std::string stored = IsText(type) ? CutAtNul(data) : data;
    const auto [slot, added] = key.byName.try_emplace(LowerCopy(name), key.values.size());
    if (!added) {
        RegistryValue& value = key.values[slot->second];
        value.type = type;
        value.data = stored;
        return;
    }
    key.values.push_back(RegistryValue{name, type, stored, false});
}

void RegistryHive::DeleteValue(RegistryKey& key, const std::string& name)
{
    const auto found = key.byName.find(LowerCopy(name));
    if (found == key.byName.end()) {
        return;
    }
    RegistryValue& value = key.values[found->second];
    value.removed = true;
    value.data.clear();
    key.byName.erase(found);
}

}  // namespace win32::registry
