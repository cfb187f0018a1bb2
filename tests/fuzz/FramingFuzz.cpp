// libFuzzer target for response framing: each input is what an origin sends
// for one request, fed to a real ResponseRelay over loopback connections, and
// read back as the browser gets it. The whole exchange is checked against the
// rules the relay follows, written out here on their own: every head as it
// must be rewritten (Connection lines gone, Content-Length lines dropped
// beside chunked coding, "Proxy-Connection: Keep-Alive" where the end is
// visible), the body up to where its framing says and not a byte further,
// the browser connection kept exactly when the body ended where it said, and
// the proxy's own answer when nothing could be sent. The chunk follower
// (ChunkedBody) is also compared with a reading of the same bytes as one
// string, fed in pieces cut anywhere.
//
// The first byte of an input holds flags, not response text: bit 0 asks for
// a kept browser connection.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "net/TcpSocket.h"
#include "proxy/ChunkedBody.h"
#include "proxy/ErrorAnswer.h"
#include "proxy/ResponseRelay.h"
#include "tests/fuzz/Listener.h"
#include "tests/fuzz/Writer.h"
#include "tests/support/StandaloneHost.h"

namespace {

void Check(bool condition, const char* what)
{
    FuzzCheck(condition, "framing", what);
}

bool IsFieldByte(char c)
{
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// ---- Chunked coding read as one string.

enum Verdict { Incomplete, Complete, Malformed };

// The CR LF at b[*q]: Complete with *q after it, Incomplete when b stops
// first, Malformed.
Verdict TakeLineEnd(const std::string& b, std::size_t* q)
{
    if (*q == b.size()) {
        return Incomplete;
    }
    if (b[*q] != '\r') {
        return Malformed;
    }
    if (++*q == b.size()) {
        return Incomplete;
    }
    return b[(*q)++] == '\n' ? Complete : Malformed;
}

// How bytes read as a chunked body: Complete with *end after the last CR LF
// of the trailer section, Incomplete when they stop inside it, Malformed.
Verdict ReadChunked(const std::string& b, std::size_t* end)
{
    const std::size_t n = b.size();
    std::size_t q = 0;
    for (;;) {
        unsigned long long size = 0;
        std::size_t digits = 0;
        while (q < n && std::isxdigit(static_cast<unsigned char>(b[q]))) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(b[q])));
            const unsigned value = static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
            // Checked before the step: one digit past the limit would wrap the sum round.
            if (size > (static_cast<unsigned long long>(ChunkedBody::MaxChunkSize) - value) / 16) {
                return Malformed;
            }
            size = size * 16 + value;
            ++q;
            ++digits;
        }
        if (q == n) {
            return Incomplete;
        }
        if (digits == 0) {
            return Malformed;
        }
        while (q < n && (b[q] == ' ' || b[q] == '\t')) {
            ++q;
        }
        if (q < n && b[q] == ';') {
            for (++q; q < n && b[q] != '\r'; ++q) {
                if (!IsFieldByte(b[q])) {
                    return Malformed;
                }
            }
        }
        Verdict line = TakeLineEnd(b, &q);
        if (line != Complete) {
            return line;
        }
        if (size == 0) {
            break;
        }
        if (n - q <= size) {
            return Incomplete;
        }
        q += static_cast<std::size_t>(size);
        line = TakeLineEnd(b, &q);
        if (line != Complete) {
            return line;
        }
    }
    for (;;) {
        if (q == n) {
            return Incomplete;
        }
        const bool last = b[q] == '\r';
        for (; !last && q < n && b[q] != '\r'; ++q) {
            if (!IsFieldByte(b[q])) {
                return Malformed;
            }
        }
        const Verdict line = TakeLineEnd(b, &q);
        if (line != Complete) {
            return line;
        }
        if (last) {
            *end = q;
            return Complete;
        }
    }
}

// What ChunkedBody takes of bytes fed in pieces cut at pseudo-random places.
std::size_t FollowChunks(const std::string& bytes, unsigned seed, int* state)
{
    ChunkedBody body;
    std::size_t at = 0;
    std::size_t taken = 0;
    while (at < bytes.size() && body.state == ChunkedBody::Running) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = 1 + (seed >> 16) % 97;
        const std::size_t length = piece < bytes.size() - at ? piece : bytes.size() - at;
        const int count = body.Take(bytes.data() + at, static_cast<int>(length));
        Check(count >= 0 && static_cast<std::size_t>(count) <= length, "ChunkedBody took more than it was given");
        Check(static_cast<std::size_t>(count) == length || body.state != ChunkedBody::Running,
              "ChunkedBody left bytes while it runs");
        taken += static_cast<std::size_t>(count);
        at += length;
    }
    *state = body.state;
    return taken;
}

// Where a chunked body ends for the relay: the bytes to relay, and whether
// the body ended where it said.
std::size_t ChunkedEnd(const std::string& body, bool* complete)
{
    std::size_t end = 0;
    const Verdict verdict = ReadChunked(body, &end);
    *complete = verdict == Complete;
    if (verdict == Complete) {
        return end;
    }
    if (verdict == Incomplete) {
        return body.size();
    }
    // Malformed: the longest prefix that is still a body on its way (every
    // shorter one is too, every longer one is malformed).
    std::size_t good = 0;
    std::size_t bad = body.size();
    while (bad - good > 1) {
        const std::size_t middle = good + (bad - good) / 2;
        (ReadChunked(body.substr(0, middle), &end) == Incomplete ? good : bad) = middle;
    }
    return good;
}

void CheckChunkedBody(const std::string& bytes, unsigned seed)
{
    int state = 0;
    const std::size_t taken = FollowChunks(bytes, seed, &state);
    std::size_t end = 0;
    switch (ReadChunked(bytes, &end)) {
    case Complete:
        Check(state == ChunkedBody::Complete && taken == end, "a complete chunked body is not followed to its end");
        break;
    case Incomplete:
        Check(state == ChunkedBody::Running && taken == bytes.size(), "a chunked body on its way is not running");
        break;
    case Malformed:
        Check(state == ChunkedBody::Malformed, "a malformed chunked body is not malformed");
        Check(ReadChunked(bytes.substr(0, taken), &end) == Incomplete &&
                  ReadChunked(bytes.substr(0, taken + 1), &end) == Malformed,
              "a malformed chunked body stops elsewhere than at its first bad byte");
        break;
    }
}

// ---- Heads as the relay reads and rewrites them.

std::string Lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return text;
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int StatusOf(const std::string& line)
{
    std::size_t c = line.find(' ');
    if (c == std::string::npos) {
        return 0;
    }
    c = line.find_first_not_of(' ', c);
    if (c == std::string::npos || c + 3 > line.size()) {
        return 0;
    }
    for (std::size_t i = c; i < c + 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
            return 0;
        }
    }
    if (c + 3 < line.size() && line[c + 3] != ' ') {
        return 0;
    }
    return std::atoi(line.substr(c, 3).c_str());
}

struct HeadModel {
    bool whole = false;
    std::size_t end = 0;  // where the head ends in the input
    std::string relayed;  // the head as the browser must get it
    int status = 0;
    bool interim = false;
    bool noBody = false;
    bool chunked = false;
    bool kept = false;
    long long contentLength = 0;
};

// One head from input at `at`, read line by line up to LF (CRs dropped, the
// text cut at a NUL) and rewritten as the rules say.
HeadModel ReadHeadModel(const std::string& input, std::size_t at, bool keepAlive)
{
    HeadModel head;
    std::string lines;
    bool lengthKnown = false;
    bool lengthConflict = false;
    bool transferCoded = false;
    bool hasLengthLine = false;
    std::string withoutLengths;
    for (int index = 0;; ++index) {
        const std::size_t lf = input.find('\n', at);
        if (lf == std::string::npos) {
            return head;
        }
        std::string line;
        for (std::size_t i = at; i < lf; ++i) {
            if (input[i] != '\r') {
                line += input[i];
            }
        }
        line = line.substr(0, line.find('\0'));
        at = lf + 1;
        if (index == 0) {
            head.status = StatusOf(line);
            lines = line + "\r\n";
            withoutLengths = lines;
            continue;
        }
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        const std::string name = colon != std::string::npos && colon > 0 ? Lower(line.substr(0, colon)) : "";
        const std::string value = colon != std::string::npos ? Trimmed(line.substr(colon + 1)) : "";
        if (name == "connection") {
            continue;
        }
        if (name == "content-length") {
            long long length = 0;
            for (std::size_t i = 0; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
                length = length * 10 + (value[i] - '0');
                if (length >= LLONG_MAX / 100) {
                    length = LLONG_MAX / 100;
                    break;
                }
            }
            const bool digitsOnly = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
            if (!digitsOnly || (lengthKnown && length != head.contentLength)) {
                lengthConflict = true;
            }
            head.contentLength = length;
            lengthKnown = true;
            hasLengthLine = true;
            lines += line + "\r\n";
            continue;
        }
        if (name == "transfer-encoding") {
            transferCoded = true;
            const std::size_t comma = value.rfind(',');
            head.chunked = Lower(Trimmed(comma != std::string::npos ? value.substr(comma + 1) : value)) == "chunked";
        }
        lines += line + "\r\n";
        withoutLengths += line + "\r\n";
    }
    head.whole = true;
    head.end = at;
    head.interim = head.status >= 100 && head.status < 200 && head.status != 101;
    head.noBody = head.interim || head.status == 204 || head.status == 304;
    const bool endVisible = head.noBody || head.chunked || (lengthKnown && !lengthConflict && !transferCoded);
    head.kept = keepAlive && endVisible && head.status != 101;
    head.relayed = head.chunked && hasLengthLine ? withoutLengths : lines;
    if (head.chunked && hasLengthLine) {
        head.contentLength = 0;
    }
    if (head.kept && !head.interim) {
        head.relayed += "Proxy-Connection: Keep-Alive\r\n";
    }
    head.relayed += "\r\n";
    return head;
}

struct Expected {
    std::string browser;  // every byte the browser gets
    int keepConnection = 0;
    int failureStatus = 0;
};

Expected Expect(const std::string& response, bool keepAlive)
{
    Expected expected;
    if (response.empty()) {
        expected.failureStatus = StatusBadGateway;
        return expected;
    }
    std::size_t at = 0;
    HeadModel head;
    for (bool first = true;; first = false) {
        head = ReadHeadModel(response, at, keepAlive);
        if (!head.whole) {
            // Only a failure of the first head is answered.
            expected.failureStatus = first ? StatusBadGateway : 0;
            return expected;
        }
        expected.browser += head.relayed;
        at = head.end;
        if (!head.interim) {
            break;
        }
        if (at == response.size()) {
            // The origin closed after an interim head.
            return expected;
        }
    }
    const std::string body = response.substr(at);
    if (head.kept && head.noBody) {
        expected.keepConnection = 1;
        return expected;
    }
    if (head.chunked) {
        bool complete = false;
        expected.browser += body.substr(0, ChunkedEnd(body, &complete));
        expected.keepConnection = complete && head.kept ? 1 : 0;
        return expected;
    }
    if (head.kept) {
        const std::size_t length = static_cast<std::size_t>(head.contentLength);
        expected.browser += body.substr(0, length < body.size() ? length : body.size());
        expected.keepConnection = body.size() >= length ? 1 : 0;
        return expected;
    }
    expected.browser += body;
    return expected;
}

// Inputs stay well under the line and head limits, which the unit and
// engine tests cover.
constexpr std::size_t MaxResponse = 60000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzListener listener("framing");
    static StandaloneHost* host = [] {
        auto* made = new StandaloneHost();
        made->SetNormalLogSwitch(0);
        made->SetSystemLogSwitch(0);
        made->SetLineLimit(0);
        return made;
    }();
    (void)host;
    if (size == 0) {
        return 0;
    }
    const bool keepAlive = (data[0] & 1) != 0;
    const std::string response(reinterpret_cast<const char*>(data) + 1, size - 1);
    unsigned seed = 2166136261u;
    for (char c : response) {
        seed = (seed ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    if (response.size() > MaxResponse) {
        return 0;
    }
    CheckChunkedBody(response, seed);

    int originWriter = -1;
    int browser = -1;
    std::unique_ptr<TcpSocket> origin = listener.Connect(response.size(), &originWriter);
    std::unique_ptr<TcpSocket> client = listener.Connect(0, &browser);
    Check(WriteAndHalfClose(originWriter, reinterpret_cast<const std::uint8_t*>(response.data()), response.size()),
          "cannot write the response");
    std::string got;
    int keepConnection = 0;
    int failureStatus = 0;
    {
        ResponseRelay relay(origin.get(), client.get(), 1, keepAlive ? 1 : 0, 1, 0);
        // Read while the relay runs, so that it never waits for room.
        while (relay.Wait(1) == 0) {
            got += ReadWhatIsThere(browser);
        }
        got += ReadWhatIsThere(browser);
        keepConnection = relay.keepConnection;
        failureStatus = relay.failureStatus;
    }
    const Expected expected = Expect(response, keepAlive);
    if (got != expected.browser) {
        std::fprintf(stderr, "framing fuzz: the browser got %zu bytes, %zu expected\n", got.size(),
                     expected.browser.size());
    }
    Check(got == expected.browser, "the browser got other bytes than the rules say");
    Check(keepConnection == expected.keepConnection, "the browser connection is kept where it must not be, or not");
    Check(failureStatus == expected.failureStatus, "the proxy's own answer differs from the rules");

    AbortWriter(originWriter);
    AbortWriter(browser);
    return 0;
}
