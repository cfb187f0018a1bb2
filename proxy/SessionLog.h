// Session log lines and transfer statistics. Every line of a session starts
// with "<number> → " (browser side: start, end, request line and headers) or
// "<number> ← " (origin side: status line, headers, statistics) and is drawn
// in the session's colour. Callers read the log switch that gates the line
// just before they write it (so nothing is formatted while logging is off);
// statistics lines are added once and then rewritten in place.
//
// The text of a line comes from the network. It is shown made safe (see
// ShowNetworkText) before any sink sees it, so the log window, its saved
// file and a terminal all get the same harmless text of bounded length.
#pragma once

#include <cstddef>

#include "foundation/TextString.h"
#include "platform/Types.h"

// Fixed texts of the session lines.
inline constexpr const char* SessionStartText = "Start Session. Client is ";
inline constexpr const char* SessionStartTimeSeparator = " : ";
inline constexpr const char* SessionEndText = "End Session.";
inline constexpr const char* RightArrowText = "> → ";
inline constexpr const char* LeftArrowText = "> ← ";

// The statistics layouts, filled with 64-bit values (see FormatSendStatistics).
inline constexpr const char* SendStatisticsFormat = "send % 7lld Byte (% 7lld Byte/sec).";
inline constexpr const char* RecvStatisticsFormat = "recv % 7lld / % 7lld Byte (% 7lld Byte/sec : % 3lld %% ).";
inline constexpr const char* RecvStatisticsNoLengthFormat = "recv % 7lld / % 7lld Byte (% 7lld Byte/sec).";

// The session-line font of the log window.
inline constexpr const char* SessionFontFace = "ＭＳ Ｐゴシック";
inline constexpr int SessionFontHeight = 16;

// The colour of a session's lines: one of eleven, by number modulo 11.
win32::COLORREF SessionColour(unsigned number);

// A composed line is cut to this many bytes; the cut mark follows.
inline constexpr int MaxLogLineLength = 4096;
// Room the cut mark needs (with the NUL) after MaxLogLineLength bytes.
inline constexpr int CutMarkRoom = 48;
// After a cut: how many bytes of the text were left out.
inline constexpr const char* CutMarkFormat = " … [%zu more bytes]";

// Text from the network as the log shows it, into out: every byte of a
// control character (C0 other than the tab, DEL, and the C1 code points
// U+0080..U+009F, which UTF-8 writes as C2 80..C2 9F) and every byte that
// is not part of a valid UTF-8 sequence as \xNN (two lower-case hex
// digits), so neither a terminal nor a log reader takes any of it for a
// command. At most room bytes of shown text are written, never half a
// character or half an escape; when text is longer, the cut mark follows,
// so out needs room + CutMarkRoom bytes. Returns the length written (the
// text is NUL-terminated).
std::size_t ShowNetworkText(const char* text, char* out, std::size_t room);

// Composes "<number>" + arrow + shown text and hands it to the host's log sink.
// lineId 0 adds a line and returns its id; any other id rewrites that line
// and is returned as given. Any thread.
int WriteSessionLine(const char* text, unsigned number, int rightArrow, int lineId);

// The two switches of the host that gate session lines.
enum LogSwitch {
    NormalLog,  // request and status lines, statistics
    SystemLog,  // start, end and header lines
};

// 1 when the host's switch is on. Read just before a line is written, so a
// change from the menu is seen at the next line.
int LogSwitchOn(LogSwitch which);
// WriteSessionLine when the switch is on; otherwise lineId comes back as given.
int WriteSwitchedLine(LogSwitch which, const char* text, unsigned number, int rightArrow, int lineId = 0);
// A header line for the System Log: an Authorization or Proxy-Authorization
// value shows only its scheme, followed by CredentialMask (the whole value
// is masked when it has no scheme); every other line stays as it is.
void MaskCredentials(const char* line, TextString& out);
inline constexpr const char* CredentialMask = "********";
// A header line as read, masked, on the System Log.
void WriteHeaderLogLine(const char* line, unsigned number, int rightArrow);

// Milliseconds from `then` to `now` on the wrapping 32-bit tick counter
// (one less across a wrap, as the counter has always been read here).
unsigned TickDiff(unsigned now, unsigned then);
// ceil(x * 10^d) / 10^d.
double RoundUp(double x, int d);
// Bytes per second for total bytes in elapsed ms (0 and 1 count as 1 ms),
// rounded up to one decimal and then cut to a whole number.
long long TransferRate(long long total, unsigned elapsedMs);
// total / contentLength in whole percent, cut; only for contentLength > 0.
long long TransferPercent(long long total, long long contentLength);

// The statistics texts (without the session prefix) into out.
void FormatSendStatistics(char* out, int size, long long total, long long rate);
void FormatRecvStatistics(char* out, int size, long long total, long long contentLength, long long rate);

// The start line's text for a browser at `address` (its text: 127.0.0.1,
// ::1) at the local time `when` (seconds since the epoch).
void FormatStartText(char* out, int size, const char* address, long long when);

// One running statistics line: created by its first update, rewritten by
// every later one. Start it when the transfer begins.
class StatisticsLine {
public:
    StatisticsLine(unsigned number, int send);
    // Tells the host that the line will not change again.
    ~StatisticsLine();
    StatisticsLine(const StatisticsLine&) = delete;
    StatisticsLine& operator=(const StatisticsLine&) = delete;
    // The current total; writes the line when the normal log switch is on.
    void Update(long long total, long long contentLength);

private:
    unsigned number;
    int send;
    win32::DWORD start;
    int lineId = 0;
};
