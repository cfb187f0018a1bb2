#include "proxy/ResponseRelay.h"

#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/MemoryStream.h"
#include "foundation/TextString.h"
#include "net/TcpSocket.h"
#include "proxy/ChunkedBody.h"
#include "proxy/DelayLine.h"
#include "proxy/ErrorAnswer.h"
#include "proxy/HeaderLines.h"
#include "proxy/ProxyHost.h"
#include "proxy/RecvThrottle.h"
#include "proxy/SessionLog.h"

namespace {

constexpr const char* KeepAliveLine = "Proxy-Connection: Keep-Alive";

// The status code of a status line ("HTTP/1.1 204 No Content"), 0 when it has none.
int StatusCode(const char* line)
{
    const char* c = std::strchr(line, ' ');
    if (c == nullptr) {
        return 0;
    }
    while (*c == ' ') {
        ++c;
    }
    int code = 0;
    for (int digits = 0; digits < 3; ++digits, ++c) {
        if (*c < '0' || *c > '9') {
            return 0;
        }
        code = code * 10 + (*c - '0');
    }
    return (*c == '\0' || *c == ' ') ? code : 0;
}

// A Transfer-Encoding whose last coding is chunked ends where its last chunk says.
int EndsChunked(const char* value)
{
    const char* comma = std::strrchr(value, ',');
    TextString last(comma != nullptr ? comma + 1 : value);
    last.Trim();
    return win32::_stricmp(last.data, "chunked") == 0 ? 1 : 0;
}

int IsInterim(int status)
{
    // 101 hands the connection to another protocol: its bytes run until the close.
    return status >= 100 && status < 200 && status != 101 ? 1 : 0;
}

}  // namespace

ResponseRelay::ResponseRelay(TcpSocket* originSocket, TcpSocket* clientSocket, unsigned sessionNumber, int keep,
                             int watch, win32::DWORD answerMs, std::atomic<int>* answer, DelayLine* browserLine)
    : number(sessionNumber),
      keepAlive(keep),
      origin(originSocket),
      client(clientSocket),
      watchBrowser(watch),
      watchAtStart(watch),
      stop(win32::TRUE, win32::FALSE),
      answered(answer),
      toBrowser(browserLine),
      originAnswerMs(answerMs)
{
    Start(0);
}

ResponseRelay::~ResponseRelay()
{
    origin->Close();
    if (keepAlive == 0) {
        client->Close();
    }
    Wait(win32::INFINITE);
}

int ResponseRelay::Init()
{
    return 1;
}

int ResponseRelay::Exit()
{
    origin->Close();
    // With a failure to answer, the browser connection is the session's.
    if (keepConnection == 0 && failureStatus == 0) {
        // The end of the response follows what the line still carries.
        if (toBrowser != nullptr) {
            toBrowser->Drain();
        }
        // With bytes of the browser's unread (a pipelined request, the rest
        // of a body), a close would reset the connection and could cost the
        // browser the end of this response: the response is ended with a
        // FIN, and the session closes the connection after draining it.
        if (LookAtBrowser(*client, 0) == BrowserSending) {
            win32::shutdown(client->Handle(), win32::SD_SEND);
        } else {
            client->Close();
        }
    }
    return 0;
}

int ResponseRelay::Run()
{
    Framing framing;
    do {
        framing = Framing();
        if (RelayHead(framing) == 0) {
            return 0;
        }
    } while (IsInterim(framing.status) != 0);
    RelayBody(framing);
    return 0;
}

void ResponseRelay::OutOfMemory()
{
    // A head waiting for its first body bytes still goes out, as if sent alone.
    SendHeldHead();
    keepConnection = 0;
    // The answer, if any is still due, is this one: not a failure the session would tell too.
    failureStatus = 0;
    EndForWantOfMemory(claimed == 0 && ClaimAnswer() != 0 ? client : nullptr, number);
}

int ResponseRelay::ClaimAnswer()
{
    if (claimed == 0) {
        claimed = answered == nullptr || answered->exchange(1) == 0 ? 1 : 0;
    }
    return claimed;
}

int ResponseRelay::HasNoBody(int status)
{
    return IsInterim(status) != 0 || status == 204 || status == 304 ? 1 : 0;
}

void ResponseRelay::RequestSent()
{
    sentAt.store(static_cast<long long>(win32::GetTickCount()));
}

int ResponseRelay::Fail(int status, const std::string& detail)
{
    if (claimed == 0) {
        failureStatus = status;
        failureDetail = detail;
    }
    return 0;
}

int ResponseRelay::FailHead(int fault)
{
    switch (fault) {
    case HeadLineTooLong:
        return Fail(StatusBadGateway, "The origin's response head has a line longer than 64 KiB.");
    case HeadTooLong:
        return Fail(StatusBadGateway, "The origin's response head is longer than 1 MiB.");
    case HeadStalled:
        return Fail(StatusGatewayTimeout,
                    "The origin stopped sending its response head for " + DurationText(originAnswerMs) + ".");
    default:
        return Fail(StatusBadGateway, "The origin's response head ended before its blank line.");
    }
}

int ResponseRelay::RelayHead(Framing& framing)
{
    const int waited = WaitForAnswer();
    if (waited == WaitTimedOut) {
        return Fail(StatusGatewayTimeout, "The origin sent no answer within " + DurationText(originAnswerMs) + ".");
    }
    if (waited == 0) {
        return 0;
    }
    // Inside the head, no pause may be longer than the answer may take to begin.
    HeadTimer timer(originAnswerMs != 0 ? originAnswerMs : win32::INFINITE, win32::INFINITE);
    timer.Start();
    const int arrived = timer.Readable(*origin);
    if (arrived == 0) {
        return Fail(StatusBadGateway, "The origin closed the connection without answering.");
    }
    if (arrived < 0) {
        return Fail(StatusBadGateway, "The origin reset the connection without answering.");
    }
    TextString line;
    const int read = ReadLine(*origin, line, &timer);
    if (read != LineRead) {
        return FailHead(read == LineTooLong ? HeadLineTooLong : read == LineTimedOut ? HeadStalled : HeadCut);
    }
    WriteSwitchedLine(NormalLog, line.data, number, 0);
    framing.status = StatusCode(line.data);
    MemoryStream head(1024, 1024);
    head.SeekWrite(0);
    if (WriteHeadLine(head, line.data) == 0) {
        return FailHead(HeadTooLong);
    }
    const int lines = RelayHeaderLines(head, framing, timer);
    if (lines != HeadWhole) {
        return FailHead(lines);
    }
    const int endVisible = HasNoBody(framing.status) != 0 || framing.chunked != 0 ||
        (framing.lengthKnown != 0 && framing.lengthConflict == 0 && framing.transferCoded == 0);
    framing.kept = keepAlive == 1 && endVisible && framing.status != 101 ? 1 : 0;
    if (framing.kept != 0 && IsInterim(framing.status) == 0 && WriteHeadLine(head, KeepAliveLine) == 0) {
        return FailHead(HeadTooLong);
    }
    if (WriteHeadLine(head, "") == 0) {
        return FailHead(HeadTooLong);
    }
    const int length = head.WritePosition();
    const char* bytes = reinterpret_cast<const char*>(head.buffer);
    // Held before the answer is claimed: running out of memory here still
    // leaves the 503 to be given.
    if (MayJoinBody(framing, length) != 0) {
        heldHead.assign(bytes, static_cast<std::size_t>(length));
    }
    if (ClaimAnswer() == 0) {
        return 0;
    }
    if (!heldHead.empty()) {
        return 1;
    }
    return PaceHead(length) != 0 && ToBrowser(bytes, length) != 0 ? 1 : 0;
}

int ResponseRelay::MayJoinBody(const Framing& framing, int headLength)
{
    // A final head whose body is already here goes out with its first bytes,
    // in one send: the browser is woken once, not twice. Paced or throttled
    // bytes, and a body still to come, would hold the head back.
    if (IsInterim(framing.status) != 0 || (framing.kept != 0 && HasNoBody(framing.status) != 0) ||
        headLength > MaxJoinedHead) {
        return 0;
    }
    RecvThrottle& throttle = GetProxyHost()->GetThrottle();
    if (throttle.GetLevel() != RecvThrottle::FullPower || throttle.GetSmooth() != 0) {
        return 0;
    }
    return origin->WaitReadable(0) == 1 ? 1 : 0;
}

int ResponseRelay::SendHeldHead()
{
    if (heldHead.empty()) {
        return 1;
    }
    const int sent = ToBrowser(heldHead.data(), static_cast<int>(heldHead.size()));
    heldHead.clear();
    return sent;
}

int ResponseRelay::PaceHead(int length)
{
    RecvThrottle& throttle = GetProxyHost()->GetThrottle();
    if (throttle.GetSmooth() == 0) {
        return 1;
    }
    int generation = 0;
    for (int left = length; left > 0;) {
        const int granted = AcquireAllowance(left, &generation);
        if (granted == 0) {
            return 0;
        }
        left -= granted;
    }
    return 1;
}

int ResponseRelay::ToBrowser(const char* bytes, int length)
{
    return DelayLine::SendVia(toBrowser, *client, bytes, length);
}

int ResponseRelay::RelayHeaderLines(MemoryStream& head, Framing& framing, HeadTimer& timer)
{
    TextString line;
    TextString value;
    // Where the Content-Length lines stand in head: a chunked body ends
    // where its chunks say, and the browser must not be told another length.
    std::vector<std::pair<int, int>> lengthLines;
    for (;;) {
        const int read = ReadLine(*origin, line, &timer);
        if (read != LineRead) {
            return read == LineTooLong ? HeadLineTooLong : read == LineTimedOut ? HeadStalled : HeadCut;
        }
        if (line.Length() == 0) {
            break;
        }
        WriteHeaderLogLine(line.data, number, 0);
        int colon = 0;
        const int headerClass = ClassifyHeader(line, &colon, &value);
        if (headerClass == HeaderConnection) {
            continue;
        }
        if (headerClass == HeaderContentLength) {
            const long long length = LeadingNumber(value.data, LLONG_MAX / 100);
            const int digitsOnly =
                value.Length() > 0 && std::strspn(value.data, "0123456789") == static_cast<std::size_t>(value.Length());
            if (digitsOnly == 0 || (framing.lengthKnown != 0 && length != framing.contentLength)) {
                framing.lengthConflict = 1;
            }
            framing.contentLength = length;
            framing.lengthKnown = 1;
            lengthLines.emplace_back(head.WritePosition(), line.Length() + 2);
        }
        if (headerClass == HeaderTransferEncoding) {
            // Codings add up over the lines: the last one says.
            framing.transferCoded = 1;
            framing.chunked = EndsChunked(value.data);
        }
        if (WriteHeadLine(head, line.data) == 0) {
            return HeadTooLong;
        }
    }
    if (framing.chunked != 0 && !lengthLines.empty()) {
        DropRanges(head, lengthLines);
        framing.contentLength = 0;
    }
    return HeadWhole;
}

void ResponseRelay::DropRanges(MemoryStream& head, const std::vector<std::pair<int, int>>& ranges)
{
    int to = ranges.front().first;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const int from = ranges[i].first + ranges[i].second;
        const int end = i + 1 < ranges.size() ? ranges[i + 1].first : head.WritePosition();
        std::memmove(head.buffer + to, head.buffer + from, static_cast<std::size_t>(end - from));
        to += end - from;
    }
    head.SeekWrite(to);
}

void ResponseRelay::RelayBody(const Framing& framing)
{
    CopyBody(framing);
    // Nothing of the body went out: the head goes alone.
    SendHeldHead();
}

void ResponseRelay::CopyBody(const Framing& framing)
{
    if (framing.kept != 0 && HasNoBody(framing.status) != 0) {
        keepConnection = 1;
        return;
    }
    RecvThrottle& throttle = GetProxyHost()->GetThrottle();
    // On a kept connection the browser takes the bytes after Content-Length
    // for its next response, so they are never relayed; a chunked body ends
    // at its last chunk and trailers, kept or not. Any other body runs until
    // the origin closes, and the browser connection closes with it.
    const long long limit = framing.kept != 0 && framing.chunked == 0 ? framing.contentLength : -1;
    ChunkedBody chunks;
    StatisticsLine statistics(number, 0);
    long long total = 0;
    int generation = 0;
    // Not cleared: only the bytes received are ever read. A held head stands
    // in front of the first bytes.
    std::unique_ptr<char[]> buffer(new char[ChunkSize]);
    int joined = static_cast<int>(heldHead.size());
    std::memcpy(buffer.get(), heldHead.data(), heldHead.size());
    for (;;) {
        if ((limit >= 0 && total >= limit) || chunks.state == ChunkedBody::Complete) {
            // Whatever the origin sends after the end is cut off with it.
            keepConnection = framing.kept;
            return;
        }
        // With a head held, the origin was readable a moment ago.
        if (chunks.state == ChunkedBody::Malformed || (joined == 0 && WaitForOrigin() == 0)) {
            return;
        }
        // Throttled, the origin's close is seen before any allowance is
        // taken for it.
        if (generation != 0) {
            char next = 0;
            if (origin->Recv(&next, 1, win32::MSG_PEEK) != 1) {
                return;
            }
        }
        const int room = ChunkSize - joined;
        const int wanted = limit >= 0 && limit - total < room ? static_cast<int>(limit - total) : room;
        const int granted = AcquireAllowance(wanted, &generation);
        if (granted == 0) {
            return;
        }
        char* const into = buffer.get() + joined;
        const int received = origin->Recv(into, granted, 0);
        // The close is the normal end of a body without a length; a body cut
        // short of its length or its last chunk leaves the browser connection
        // to close, so that it is not taken for complete.
        const int relayed = received <= 0 ? 0 : (framing.chunked != 0 ? chunks.Take(into, received) : received);
        if (relayed < granted && generation != 0) {
            throttle.GiveBack(granted - relayed, generation);
        }
        if (received <= 0) {
            return;
        }
        if (relayed > 0 || joined > 0) {
            // The head, if held, goes now (alone when nothing of the body
            // came with it), and only once.
            heldHead.clear();
            const int sent = ToBrowser(buffer.get(), joined + relayed);
            joined = 0;
            if (sent == 0) {
                if (generation != 0) {
                    throttle.GiveBack(relayed, generation);
                }
                return;
            }
        }
        total += relayed;
        statistics.Update(total, framing.contentLength);
        if (generation != 0) {
            win32::Sleep(0);
        }
    }
}

int ResponseRelay::WaitForAnswer()
{
    for (;;) {
        win32::DWORD wait = win32::INFINITE;
        const long long sent = sentAt.load();
        if (originAnswerMs != 0) {
            // While the request is still on its way, its time has not begun.
            wait = originAnswerMs;
            if (sent >= 0) {
                const win32::DWORD since = win32::GetTickCount() - static_cast<win32::DWORD>(sent);
                if (since >= originAnswerMs) {
                    return WaitTimedOut;
                }
                wait = originAnswerMs - since;
            }
        }
        const int ready = WaitForOrigin(wait);
        if (ready != WaitTimedOut) {
            return ready;
        }
    }
}

int ResponseRelay::WaitForOrigin(win32::DWORD timeoutMs)
{
    const win32::DWORD start = timeoutMs != win32::INFINITE ? win32::GetTickCount() : 0;
    for (;;) {
        win32::DWORD left = win32::INFINITE;
        if (timeoutMs != win32::INFINITE) {
            const win32::DWORD elapsed = win32::GetTickCount() - start;
            if (elapsed >= timeoutMs) {
                return WaitTimedOut;
            }
            left = timeoutMs - elapsed;
        }
        if (watchBrowser == 0) {
            const int ready = origin->WaitReadable(left);
            return ready == 1 ? 1 : (ready == 2 ? WaitTimedOut : 0);
        }
        win32::fd_set readable;
        FD_ZERO(&readable);
        FD_SET(origin->Handle(), &readable);
        FD_SET(client->Handle(), &readable);
        win32::timeval limit{static_cast<win32::LONG>(left / 1000), static_cast<win32::LONG>((left % 1000) * 1000)};
        const int ready = win32::select(0, &readable, nullptr, nullptr, left == win32::INFINITE ? nullptr : &limit);
        if (ready == win32::SOCKET_ERROR) {
            return 0;
        }
        if (FD_ISSET(client->Handle(), &readable) && BrowserGone(0) != 0) {
            return 0;
        }
        if (FD_ISSET(origin->Handle(), &readable)) {
            return 1;
        }
    }
}

int ResponseRelay::AcquireAllowance(int maxBytes, int* generation)
{
    RecvThrottle& throttle = GetProxyHost()->GetThrottle();
    const int granted = throttle.Acquire(maxBytes, generation, stop.handle);
    // The browser may have left while the relay waited for this grant.
    if (granted > 0 && *generation != 0 && BrowserGone(0) != 0) {
        throttle.GiveBack(granted, *generation);
        return 0;
    }
    return granted;
}

int ResponseRelay::LookAtBrowser(TcpSocket& socket, win32::DWORD timeoutMs)
{
    const int ready = socket.WaitReadable(timeoutMs);
    if (ready == -1) {
        return BrowserClosed;
    }
    if (ready != 1) {
        return BrowserQuiet;
    }
    char next = 0;
    return socket.Recv(&next, 1, win32::MSG_PEEK) == 1 ? BrowserSending : BrowserClosed;
}

int ResponseRelay::BrowserGone(win32::DWORD timeoutMs)
{
    if (watchBrowser == 0) {
        return 0;
    }
    const int state = LookAtBrowser(*client, timeoutMs);
    // A pipelined request keeps the connection readable: the browser is
    // still there, and is not watched any more.
    if (state == BrowserSending) {
        watchBrowser = 0;
        browserSentAt = win32::GetTickCount();
    }
    return state == BrowserClosed ? 1 : 0;
}
