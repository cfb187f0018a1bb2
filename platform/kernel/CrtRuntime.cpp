// C runtime calls whose state is per-thread in the Windows runtime: the
// random generator, the broken-down time and asctime text, the tokenizer;
// and the Windows runtime's number and case helpers.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/kernel/Crt.h"
#include "platform/kernel/ThreadReuse.h"

namespace win32 {

namespace {

struct ThreadCrt {
    std::uint32_t randState = 1;
    std::tm local{};
    std::tm utc{};
    char timeText[32] = {};
    char* tokenNext = nullptr;
};

thread_local ThreadCrt crtState;

void ResetCrt()
{
    crtState = ThreadCrt{};
}

ThreadCrt& Crt()
{
    static const bool registered = (kernel::ResetAfterEachThreadUse(ResetCrt), true);
    (void)registered;
    return crtState;
}

int Lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

int Upper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

// Writes magnitude in radix, after a '-' when negative; radix 2 .. 36.
char* Format(unsigned long long magnitude, bool negative, char* buffer, int radix)
{
    if (buffer == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (radix < 2 || radix > 36) {
        errno = EINVAL;
        buffer[0] = '\0';
        return buffer;
    }
    char digits[66];
    int n = 0;
    do {
        const int d = static_cast<int>(magnitude % static_cast<unsigned>(radix));
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        magnitude /= static_cast<unsigned>(radix);
    } while (magnitude != 0);
    char* out = buffer;
    if (negative)
        *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
    return buffer;
}

// Values as signed in radix 10 only; as their unsigned bits otherwise.
template <typename Signed, typename Unsigned> char* FormatSigned(Signed value, char* buffer, int radix)
{
    if (radix == 10 && value < 0) {
        const Unsigned magnitude = static_cast<Unsigned>(0) - static_cast<Unsigned>(value);
        return Format(magnitude, true, buffer, radix);
    }
    return Format(static_cast<Unsigned>(value), false, buffer, radix);
}

}  // namespace

void srand(unsigned seed)
{
    Crt().randState = seed;
}

int rand()
{
    // A 32-bit linear congruential step; the top bits carry the result.
    std::uint32_t& state = Crt().randState;
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & static_cast<std::uint32_t>(CRT_RAND_MAX));
}

std::tm* localtime(const std::time_t* time)
{
    if (time == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return ::localtime_r(time, &Crt().local);
}

std::tm* gmtime(const std::time_t* time)
{
    if (time == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return ::gmtime_r(time, &Crt().utc);
}

char* asctime(const std::tm* time)
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (time == nullptr || time->tm_wday < 0 || time->tm_wday > 6 || time->tm_mon < 0 || time->tm_mon > 11 ||
        time->tm_mday < 1 || time->tm_mday > 31 || time->tm_hour < 0 || time->tm_hour > 23 || time->tm_min < 0 ||
        time->tm_min > 59 || time->tm_sec < 0 || time->tm_sec > 60 || time->tm_year < -1900 ||
        time->tm_year > 9999 - 1900) {
        errno = EINVAL;
        return nullptr;
    }
    char* text = Crt().timeText;
    std::snprintf(text, sizeof Crt().timeText, "%s %s %02d %02d:%02d:%02d %d\n", days[time->tm_wday],
                  months[time->tm_mon], time->tm_mday, time->tm_hour, time->tm_min, time->tm_sec, time->tm_year + 1900);
    return text;
}

char* ctime(const std::time_t* time)
{
    std::tm* local = win32::localtime(time);
    return local == nullptr ? nullptr : win32::asctime(local);
}

char* strtok(char* text, const char* delimiters)
{
    char*& next = Crt().tokenNext;
    if (text == nullptr)
        text = next;
    if (text == nullptr || delimiters == nullptr)
        return nullptr;
    text += std::strspn(text, delimiters);
    if (*text == '\0') {
        next = nullptr;
        return nullptr;
    }
    char* end = text + std::strcspn(text, delimiters);
    if (*end == '\0') {
        next = nullptr;
    } else {
        *end = '\0';
        next = end + 1;
    }
    return text;
}

char* _itoa(int value, char* buffer, int radix)
{
    return FormatSigned<int, unsigned>(value, buffer, radix);
}

char* itoa(int value, char* buffer, int radix)
{
    return _itoa(value, buffer, radix);
}

char* _ltoa(long value, char* buffer, int radix)
{
    return FormatSigned<long, unsigned long>(value, buffer, radix);
}

char* _ultoa(unsigned long value, char* buffer, int radix)
{
    return Format(value, false, buffer, radix);
}

char* _strlwr(char* text)
{
    if (text == nullptr)
        return nullptr;
    for (char* p = text; *p != '\0'; ++p)
        *p = static_cast<char>(Lower(static_cast<unsigned char>(*p)));
    return text;
}

char* strlwr(char* text)
{
    return _strlwr(text);
}

char* _strupr(char* text)
{
    if (text == nullptr)
        return nullptr;
    for (char* p = text; *p != '\0'; ++p)
        *p = static_cast<char>(Upper(static_cast<unsigned char>(*p)));
    return text;
}

char* strupr(char* text)
{
    return _strupr(text);
}

int _strnicmp(const char* a, const char* b, std::size_t count)
{
    if (a == nullptr || b == nullptr) {
        errno = EINVAL;
        return INT_MAX;
    }
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < count; ++i) {
        const int d = Lower(x[i]) - Lower(y[i]);
        if (d != 0 || x[i] == 0)
            return d;
    }
    return 0;
}

int strnicmp(const char* a, const char* b, std::size_t count)
{
    return _strnicmp(a, b, count);
}

int _stricmp(const char* a, const char* b)
{
    return _strnicmp(a, b, static_cast<std::size_t>(-1));
}

int stricmp(const char* a, const char* b)
{
    return _stricmp(a, b);
}

int strcmpi(const char* a, const char* b)
{
    return _stricmp(a, b);
}

}  // namespace win32
