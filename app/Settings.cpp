#include "app/Settings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "proxy/HeaderLines.h"
#include "proxy/RecvThrottle.h"

int ReadRegistryString(win32::HKEY root, const char* subKey, const char* valueName, TextString& out)
{
    win32::HKEY key = nullptr;
    if (win32::RegOpenKeyExA(root, subKey, 0, win32::KEY_ALL_ACCESS, &key) != win32::ERROR_SUCCESS) {
        return 0;
    }
    win32::DWORD size = 0;
    if (win32::RegQueryValueExA(key, valueName, nullptr, nullptr, nullptr, &size) != win32::ERROR_SUCCESS) {
        win32::RegCloseKey(key);
        return 0;
    }
    out.Allocate(static_cast<int>(size) + 1);
    win32::DWORD type = 0;
    const win32::LSTATUS status =
        win32::RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<win32::BYTE*>(out.data), &size);
    win32::RegCloseKey(key);
    if (status != win32::ERROR_SUCCESS) {
        out.Clear();
        return 0;
    }
    out.data[size] = '\0';
    return 1;
}

int WriteRegistryString(win32::HKEY root, const char* subKey, const char* valueName, const char* text,
                        win32::LSTATUS* status)
{
    win32::LSTATUS ignored = win32::ERROR_SUCCESS;
    win32::LSTATUS& result = status != nullptr ? *status : ignored;
    win32::HKEY key = nullptr;
    win32::DWORD disposition = 0;
    char noClass[] = "";
    result = win32::RegCreateKeyExA(root, subKey, 0, noClass, win32::REG_OPTION_NON_VOLATILE, win32::KEY_ALL_ACCESS,
                                    nullptr, &key, &disposition);
    if (result != win32::ERROR_SUCCESS) {
        return 0;
    }
    result = win32::RegSetValueExA(key, valueName, 0, win32::REG_SZ, reinterpret_cast<const win32::BYTE*>(text),
                                   static_cast<win32::DWORD>(std::strlen(text) + 1));
    win32::RegCloseKey(key);
    return 1;
}

const char* StoreFailureText(win32::LSTATUS status)
{
    switch (status) {
    case win32::ERROR_ACCESS_DENIED:
        return "the settings folder or file may not be written";
    case win32::ERROR_DISK_FULL:
        return "the disk is full";
    case win32::ERROR_PATH_NOT_FOUND:
        return "there is no settings folder and none could be made";
    case win32::ERROR_READ_FAULT:
        return "the settings file cannot be read";
    case win32::ERROR_BADDB:
        return "the settings file is not one that can be used";
    default:
        return "the settings file could not be written";
    }
}

int GetCurrentDirectoryString(TextString& out)
{
    char probe[1];
    const win32::DWORD needed = win32::GetCurrentDirectoryA(sizeof probe, probe);
    if (needed == 0) {
        return 0;
    }
    out.Allocate(static_cast<int>(needed) + 1);
    const win32::DWORD copied = win32::GetCurrentDirectoryA(needed + 1, out.data);
    if (copied == 0 || copied > needed) {
        out.Clear();
        return 0;
    }
    return 1;
}

long long DecimalValue(const char* text)
{
    const unsigned char* c = reinterpret_cast<const unsigned char*>(text);
    while (*c == ' ' || (*c >= '\t' && *c <= '\r')) {
        ++c;
    }
    bool negative = false;
    if (*c == '+' || *c == '-') {
        negative = *c == '-';
        ++c;
    }
    long long value = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        if (value < LLONG_MAX / 10) {
            value = value * 10 + (*c - '0');
        } else {
            value = LLONG_MAX;
        }
    }
    return negative ? -value : value;
}

std::vector<std::string> SettingWords(const char* text)
{
    std::vector<std::string> words;
    const char* c = text;
    for (;;) {
        while (*c == ' ' || *c == '\t' || *c == ',') {
            ++c;
        }
        if (*c == '\0') {
            return words;
        }
        const char* end = c;
        while (*end != '\0' && *end != ' ' && *end != '\t' && *end != ',') {
            ++end;
        }
        words.emplace_back(c, static_cast<std::size_t>(end - c));
        c = end;
    }
}

int ParseListenAddresses(const char* text, std::vector<IpAddress>& addresses)
{
    std::vector<IpAddress> found;
    for (std::string word : SettingWords(text)) {
        const bool bracketed = word.size() > 2 && word.front() == '[' && word.back() == ']';
        if (bracketed) {
            word = word.substr(1, word.size() - 2);
        }
        IpAddress address;
        if (address.Parse(word.c_str()) == 0 || (bracketed && address.IsV6() == 0)) {
            return 0;
        }
        if (std::find(found.begin(), found.end(), address) == found.end()) {
            found.push_back(address);
        }
    }
    if (found.empty()) {
        return 0;
    }
    addresses = std::move(found);
    return 1;
}

int ParseWholeNumber(const char* text, long long low, long long high, long long* value)
{
    TextString trimmed(text);
    trimmed.Trim();
    long long number = 0;
    if (ParseDigits(trimmed.data, static_cast<std::size_t>(trimmed.Length()), high, &number) == 0 || number < low) {
        return 0;
    }
    *value = number;
    return 1;
}

int ParseListenPort(const char* text, int* port)
{
    long long value = 0;
    if (ParseWholeNumber(text, 1, 65535, &value) == 0) {
        return 0;
    }
    *port = static_cast<int>(value);
    return 1;
}

int ParseRateTable(const char* text, int* table)
{
    const std::vector<std::string> words = SettingWords(text);
    if (words.size() != RecvThrottle::LevelCount) {
        return 0;
    }
    int parsed[RecvThrottle::LevelCount] = {};
    for (int i = 0; i < RecvThrottle::LevelCount; ++i) {
        long long rate = 0;
        if (ParseWholeNumber(words[i].c_str(), RecvThrottle::MinRate, RecvThrottle::MaxRate, &rate) == 0) {
            return 0;
        }
        parsed[i] = static_cast<int>(rate);
    }
    if (RecvThrottle::ValidRates(parsed) == 0) {
        return 0;
    }
    std::copy(parsed, parsed + RecvThrottle::LevelCount, table);
    return 1;
}
