#include "proxy/SessionLog.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/Win32.h"
#include "proxy/ProxyHost.h"

namespace {

constexpr win32::COLORREF SessionColours[11] = {
    win32::RGB(0, 0, 0),     win32::RGB(255, 0, 0),   win32::RGB(0, 200, 0),     win32::RGB(0, 0, 255),
    win32::RGB(255, 128, 0), win32::RGB(0, 200, 200), win32::RGB(128, 128, 255), win32::RGB(128, 128, 128),
    win32::RGB(128, 128, 0), win32::RGB(128, 0, 0),   win32::RGB(255, 0, 128),
};

// The length of the valid UTF-8 sequence at s (1 for ASCII), 0 when the
// bytes there are not one (overlong forms, surrogates and code points past
// U+10FFFF included). s is NUL-terminated, which no continuation byte is.
int SequenceLength(const unsigned char* s)
{
    const auto continues = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    const unsigned char lead = s[0];
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continues(s[1]) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return s[1] >= low && s[1] <= high && continues(s[2]) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= low && s[1] <= high && continues(s[2]) && continues(s[3]) ? 4 : 0;
    }
    return 0;
}

bool IsControl(const unsigned char* s, int length)
{
    if (length == 1) {
        return (s[0] < 0x20 && s[0] != '\t') || s[0] == 0x7F;
    }
    return length == 2 && s[0] == 0xC2 && s[1] <= 0x9F;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool EqualsIgnoringCase(const char* text, std::size_t length, const char* name)
{
    if (std::strlen(name) != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const char c = (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != name[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

win32::COLORREF SessionColour(unsigned number)
{
    return SessionColours[number % 11];
}

namespace {

// Composed on the stack, as a line is bounded: logging a transfer, whose
// statistics line is rewritten after every chunk, allocates nothing.
int WriteComposedLine(const char* text, unsigned number, int rightArrow, int lineId, int rewritten)
{
    ProxyHost* host = GetProxyHost();
    if (host == nullptr) {
        return lineId;
    }
    char line[MaxLogLineLength + CutMarkRoom];
    const int prefixLength = std::snprintf(line, 32, "<%u%s", number, rightArrow != 0 ? RightArrowText : LeftArrowText);
    ShowNetworkText(text, line + prefixLength, MaxLogLineLength - static_cast<std::size_t>(prefixLength));
    const win32::COLORREF colour = SessionColour(number);
    return rewritten != 0 ? host->WriteRewrittenLine(line, colour, lineId) : host->WriteLogLine(line, colour, lineId);
}

}  // namespace

std::size_t ShowNetworkText(const char* text, char* out, std::size_t room)
{
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    std::size_t written = 0;
    while (*in != 0) {
        const int length = SequenceLength(in);
        const bool escaped = length == 0 || IsControl(in, length);
        const std::size_t bytes = escaped ? static_cast<std::size_t>(length > 0 ? length : 1) : 0;
        const std::size_t needed = escaped ? 4 * bytes : static_cast<std::size_t>(length);
        if (written + needed > room) {
            break;
        }
        if (!escaped) {
            std::memcpy(out + written, in, needed);
        } else {
            for (std::size_t i = 0; i < bytes; ++i) {
                std::snprintf(out + written + 4 * i, 5, "\\x%02x", in[i]);
            }
        }
        written += needed;
        in += escaped ? bytes : static_cast<std::size_t>(length);
    }
    if (*in != 0) {
        written += static_cast<std::size_t>(
            std::snprintf(out + written, CutMarkRoom, CutMarkFormat, std::strlen(reinterpret_cast<const char*>(in))));
    }
    out[written] = '\0';
    return written;
}

int WriteSessionLine(const char* text, unsigned number, int rightArrow, int lineId)
{
    return WriteComposedLine(text, number, rightArrow, lineId, 0);
}

int LogSwitchOn(LogSwitch which)
{
    ProxyHost* host = GetProxyHost();
    if (host == nullptr) {
        return 0;
    }
    return (which == NormalLog ? host->GetNormalLogSwitch() : host->GetSystemLogSwitch()) == 1 ? 1 : 0;
}

int WriteSwitchedLine(LogSwitch which, const char* text, unsigned number, int rightArrow, int lineId)
{
    if (LogSwitchOn(which) == 0) {
        return lineId;
    }
    return WriteSessionLine(text, number, rightArrow, lineId);
}

void MaskCredentials(const char* line, TextString& out)
{
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) {
        out.Assign(line);
        return;
    }
    // The name is compared without blanks around it, so that a line the
    // request filter refuses for its blank is still masked in the log.
    const char* nameStart = line;
    const char* nameEnd = colon;
    while (nameStart < nameEnd && IsBlank(*nameStart)) {
        ++nameStart;
    }
    while (nameEnd > nameStart && IsBlank(nameEnd[-1])) {
        --nameEnd;
    }
    const std::size_t nameLength = static_cast<std::size_t>(nameEnd - nameStart);
    if (!EqualsIgnoringCase(nameStart, nameLength, "authorization") &&
        !EqualsIgnoringCase(nameStart, nameLength, "proxy-authorization")) {
        out.Assign(line);
        return;
    }
    const char* scheme = colon + 1;
    while (IsBlank(*scheme)) {
        ++scheme;
    }
    if (*scheme == '\0') {
        out.Assign(line);
        return;
    }
    const char* schemeEnd = scheme;
    while (*schemeEnd != '\0' && !IsBlank(*schemeEnd)) {
        ++schemeEnd;
    }
    const char* rest = schemeEnd;
    while (IsBlank(*rest)) {
        ++rest;
    }
    // One token alone may be the credential itself: nothing of it is shown.
    const char* keptEnd = *rest == '\0' ? scheme : schemeEnd;
    std::string masked(line, static_cast<std::size_t>(keptEnd - line));
    if (keptEnd != scheme) {
        masked += ' ';
    }
    masked += CredentialMask;
    out.Assign(masked.c_str());
}

void WriteHeaderLogLine(const char* line, unsigned number, int rightArrow)
{
    if (LogSwitchOn(SystemLog) == 0) {
        return;
    }
    TextString shown;
    MaskCredentials(line, shown);
    WriteSessionLine(shown.data, number, rightArrow, 0);
}

unsigned TickDiff(unsigned now, unsigned then)
{
    if (now >= then) {
        return now - then;
    }
    return now - then - 1;
}

double RoundUp(double x, int d)
{
    const double scale = std::pow(10.0, d);
    return std::ceil(x * scale) / scale;
}

long long TransferRate(long long total, unsigned elapsedMs)
{
    if (elapsedMs <= 1) {
        elapsedMs = 1;
    }
    const double rate = RoundUp(static_cast<double>(total) / (elapsedMs * 0.001), 1);
    return static_cast<long long>(rate);
}

long long TransferPercent(long long total, long long contentLength)
{
    return static_cast<long long>(static_cast<double>(total) / static_cast<double>(contentLength) * 100.0);
}

void FormatSendStatistics(char* out, int size, long long total, long long rate)
{
    std::snprintf(out, static_cast<std::size_t>(size), SendStatisticsFormat, total, rate);
}

void FormatRecvStatistics(char* out, int size, long long total, long long contentLength, long long rate)
{
    if (contentLength > 0) {
        std::snprintf(out, static_cast<std::size_t>(size), RecvStatisticsFormat, total, contentLength, rate,
                      TransferPercent(total, contentLength));
    } else {
        std::snprintf(out, static_cast<std::size_t>(size), RecvStatisticsNoLengthFormat, total, contentLength, rate);
    }
}

void FormatStartText(char* out, int size, const char* address, long long when)
{
    const std::time_t seconds = static_cast<std::time_t>(when);
    const std::tm* local = win32::localtime(&seconds);
    // The C runtime layout is 24 characters and a line feed; the line keeps the 24.
    char stamp[32] = "";
    if (local != nullptr) {
        std::snprintf(stamp, sizeof stamp, "%.24s", win32::asctime(local));
    }
    std::snprintf(out, static_cast<std::size_t>(size), "%s%s%s%s", SessionStartText, address, SessionStartTimeSeparator,
                  stamp);
}

StatisticsLine::StatisticsLine(unsigned sessionNumber, int isSend)
    : number(sessionNumber), send(isSend), start(win32::GetTickCount())
{
}

void StatisticsLine::Update(long long total, long long contentLength)
{
    if (LogSwitchOn(NormalLog) == 0) {
        return;
    }
    const long long rate = TransferRate(total, TickDiff(win32::GetTickCount(), start));
    char text[160];
    if (send != 0) {
        FormatSendStatistics(text, sizeof text, total, rate);
    } else {
        FormatRecvStatistics(text, sizeof text, total, contentLength, rate);
    }
    lineId = WriteComposedLine(text, number, 0, lineId, 1);
}

StatisticsLine::~StatisticsLine()
{
    ProxyHost* host = GetProxyHost();
    if (lineId != 0 && host != nullptr) {
        // A destructor may run while a failed allocation unwinds the thread:
        // a second one here would end the process.
        try {
            host->EndRewrittenLine(lineId);
        } catch (const std::bad_alloc&) {
        }
    }
}
