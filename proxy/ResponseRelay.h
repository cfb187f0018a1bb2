// ResponseRelay: the thread that answers one request. It reads the origin's
// status line and headers, drops Connection lines, sends the head to the
// browser, then copies the body in chunks granted by the receive throttle.
// Interim heads (1xx) are passed on and the final head read after them.
//
// A persistent browser connection is offered ("Proxy-Connection:
// Keep-Alive") only when the browser asked for one and can see where the
// response ends: a Content-Length, chunked coding, or no body (204, 304).
// Such a body is relayed up to its Content-Length and no further. A chunked
// body, kept or not, is relayed chunk by chunk to its last chunk and
// trailers (ChunkedBody) and no further, and its Content-Length lines are
// dropped; a malformed or cut one leaves the browser connection to close.
// Any other body is relayed until the origin closes, and the browser
// connection then closes too. Its Exit closes the origin connection, which
// cuts off an origin that sends on after the end, and, unless the response
// ended with the browser connection kept, the browser connection.
//
// While the session thread only waits for it (watchBrowser), the relay also
// watches the browser connection: when the browser has closed or reset it,
// the relay ends at once instead of waiting on for the origin, and the
// session, which looks at the connection meanwhile, stops a wait for
// allowance; bytes the browser sends meanwhile (a pipelined request) are
// only looked at, never taken. A grant that is not relayed goes back to the
// throttle.
//
// Both sockets are borrowed from the session, which deletes the relay (and
// so waits for this thread) before it deletes them. Either may be closed by
// another thread at any time; the blocked call then fails and the relay ends.
//
// The relay sends to the browser only once it has claimed the session's
// answer (the session may have answered 503 for want of memory meanwhile);
// a relay that runs out of memory before its head went out answers 503.
//
// An origin that fails before anything went to the browser (it closes or
// resets without answering, sends a head line or a head over the limit, or
// a head cut before its blank line) leaves the answer to the session: 502
// with the reason in failureStatus and failureDetail. So does one that sends
// no byte of its head within the origin answer time once the session has
// sent the whole request (RequestSent), or pauses that long inside it: 504.
// After a head has gone out, a failure ends the session as any other.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Event.h"
#include "foundation/WorkerThread.h"

class HeadTimer;
class DelayLine;
class MemoryStream;
class TcpSocket;

class ResponseRelay : public WorkerThread {
public:
    // Bytes asked of the throttle (and received at most) per body receive;
    // also the size of the request body's chunks.
    static constexpr int ChunkSize = 102400;
    // How often the session looks at the browser connection while a relay
    // waits for allowance.
    static constexpr win32::DWORD BrowserCheckMs = 100;

    // What the browser's side of a connection shows, only looked at, taking
    // no byte: BrowserClosed (closed or reset), BrowserQuiet, BrowserSending
    // (bytes wait, a pipelined request).
    enum BrowserState { BrowserClosed = 1, BrowserQuiet = 0, BrowserSending = -1 };
    static int LookAtBrowser(TcpSocket& client, win32::DWORD timeoutMs);

    // What WaitForOrigin gives when its time ran out.
    static constexpr int WaitTimedOut = 2;
    // Why a response head could not be read whole.
    enum HeadFault { HeadWhole = 0, HeadCut, HeadLineTooLong, HeadTooLong, HeadStalled };

    // Stores the values and starts the thread at once. originAnswerMs: the
    // origin answer time (0 for none). answered: the session's claim on the
    // answer to this request (see ProxySession), or null when nobody else
    // answers.
    // toBrowser: the session's delay line to the browser, or null for none.
    ResponseRelay(TcpSocket* origin, TcpSocket* client, unsigned number, int keepAlive, int watchBrowser,
                  win32::DWORD originAnswerMs, std::atomic<int>* answered = nullptr, DelayLine* toBrowser = nullptr);
    // Closes origin, and client unless keepAlive, then waits for the thread.
    ~ResponseRelay() override;
    ResponseRelay(const ResponseRelay&) = delete;
    ResponseRelay& operator=(const ResponseRelay&) = delete;

    int Init() override;
    int Exit() override;
    int Run() override;
    void OutOfMemory() override;

    // The whole request (head and body) has gone to the origin: its answer
    // time begins. Called by the session thread.
    void RequestSent();

    unsigned number;
    int keepAlive;
    TcpSocket* origin;
    TcpSocket* client;
    // 1 when the session thread does not read the browser connection while
    // this relay runs.
    int watchBrowser;
    // watchBrowser as given, for the session: the relay clears its own copy.
    const int watchAtStart;
    // Signalled by the session when it found the browser gone: a wait for
    // allowance ends.
    Event stop;
    // When the relay saw the browser's next bytes (a pipelined request), a
    // tick count; 0 when it did not. Read by others only after it has ended.
    win32::DWORD browserSentAt = 0;
    // 1 once the response has been delivered whole on a kept connection:
    // the session may read the next request. Written by the relay thread,
    // read by others only after it has ended.
    int keepConnection = 0;
    // The answer the session gives when the response failed before anything
    // went to the browser (0 when none); written and read as keepConnection.
    int failureStatus = 0;
    std::string failureDetail;

private:
    // 1 when this relay may send to the browser: it has claimed the answer
    // before, or claims it now.
    int ClaimAnswer();

    // How the browser sees a response's end.
    struct Framing {
        int status = 0;
        long long contentLength = 0;  // for the log; 0 when none was given
        int lengthKnown = 0;  // Content-Length given, every value the same
        int lengthConflict = 0;  // an unreadable or second, different value
        int transferCoded = 0;  // a Transfer-Encoding line was given
        int chunked = 0;  // ... and its last coding is chunked
        int kept = 0;  // offered to the browser as a persistent connection
    };

    // Reads, rewrites and sends one head; 1 when it went out.
    int RelayHead(Framing& framing);
    // The head's lines after the status line, into head: HeadWhole, or why
    // not (a HeadFault).
    int RelayHeaderLines(MemoryStream& head, Framing& framing, HeadTimer& timer);
    // Records the answer the session is to give, unless something went to
    // the browser already; returns 0 (the relay ends).
    int Fail(int status, const std::string& detail);
    // Fail for a head that could not be read whole.
    int FailHead(int fault);
    // Waits for the first byte of a head within the origin answer time:
    // 1 when it is there, WaitTimedOut, or 0 (browser gone, socket failed).
    int WaitForAnswer();
    // Removes the [start, start + length) ranges, in rising order, from head.
    static void DropRanges(MemoryStream& head, const std::vector<std::pair<int, int>>& ranges);
    // 1 when the response has no body (interim, 204, 304).
    static int HasNoBody(int status);
    // Copies the body (CopyBody), then sends a head still held; sets
    // keepConnection when it was delivered whole on a kept connection.
    void RelayBody(const Framing& framing);
    void CopyBody(const Framing& framing);
    // 1 when the head of this length is to wait for the first body bytes
    // and go out with them (heldHead).
    int MayJoinBody(const Framing& framing, int headLength);
    // Sends the held head, if any, alone; 1 when nothing failed.
    int SendHeldHead();
    // Waits until the origin has something (1), the browser is gone or a
    // socket failed (0), or timeoutMs ran out (WaitTimedOut).
    int WaitForOrigin(win32::DWORD timeoutMs = win32::INFINITE);
    // A grant from the throttle for up to maxBytes; 0 when the relay ends.
    int AcquireAllowance(int maxBytes, int* generation);
    // With smooth refills a head is paced as body bytes are: allowance for
    // its length bytes is taken first. 0 when the relay ends.
    int PaceHead(int length);
    // Bytes to the browser, through the session's delay line when it has
    // one; 1 when all went.
    int ToBrowser(const char* bytes, int length);
    // 1 when the browser has closed or reset its connection. Only looks:
    // waits at most timeoutMs, takes no byte.
    int BrowserGone(win32::DWORD timeoutMs);

    // Longest head that may wait for the first body bytes.
    static constexpr int MaxJoinedHead = ChunkSize / 4;

    std::atomic<int>* answered;
    DelayLine* toBrowser;
    int claimed = 0;  // the relay thread's own
    // A final head built, claimed and not yet sent; the relay thread's own.
    std::string heldHead;
    const win32::DWORD originAnswerMs;
    // The tick count when the request had gone out; -1 until then.
    std::atomic<long long> sentAt{-1};
};
