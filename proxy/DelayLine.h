// DelayLine: one direction of a browser connection's line with a round-trip
// time ("RecvLatency"). Bytes handed to it reach the destination socket a
// fixed delay (half the round trip) after they were handed over, and never
// before the line's connection is up; a thread of its own sends them when
// they are due, in order. The thread that hands them over goes on at once,
// so a stream keeps flowing through the delay, and the throttle's pacing
// before it and the delay compose as on a line.
//
// It holds at most one round trip of bytes at the throttle's current rate
// (at least MinCapacity, FullPowerCapacity without a limit): a hand-over
// beyond that waits until bytes have gone out, as a sender waits for a full
// line. A failed send, Stop (session teardown) and the throttle's release
// event (Force Exit, Stop, program exit) end the line at once: what is
// queued is dropped, and waiting hand-overs return 0.
//
// The destination socket is borrowed; the owner stops the line and deletes
// it (which waits for its thread) before it deletes the socket.
#pragma once

#include <deque>
#include <vector>

#include "foundation/Event.h"
#include "foundation/Lockable.h"
#include "foundation/WorkerThread.h"

class TcpSocket;

class DelayLine : public WorkerThread, public CriticalSectionLock {
public:
    static constexpr int MinCapacity = 64 * 1024;
    static constexpr int FullPowerCapacity = 1024 * 1024;

    // delayMs: the time bytes spend on the line; upAt: the tick count before
    // which nothing leaves. Starts the thread.
    DelayLine(TcpSocket* destination, win32::DWORD delayMs, win32::DWORD upAt);
    // Stops the line and waits for its thread.
    ~DelayLine() override;
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    // Queues length bytes that arrived at the tick count arrivedAt (now when
    // 0). 1, or 0 when the line has ended.
    int Send(const char* bytes, int length, win32::DWORD arrivedAt = 0);
    // Queues the end of the sending direction (a FIN) behind the bytes.
    int ShutdownSend();
    // Waits until everything queued has gone out: 1, or 0 when the line
    // ended first.
    int Drain();
    // Waits until the line's connection is up: 1, or 0 when the line ended first.
    int WaitUntilUp();
    // Ends the line at once; waiting calls return.
    void Stop();

    int Run() override;

    // Through line when there is one, else straight to socket: 1 when all
    // went out (or was queued).
    static int SendVia(DelayLine* line, TcpSocket& socket, const char* bytes, int length, win32::DWORD arrivedAt = 0);
    // The end of socket's sending direction, behind what line holds.
    static int ShutdownVia(DelayLine* line, TcpSocket& socket);

private:
    struct Chunk {
        win32::DWORD due;
        std::vector<char> bytes;
        bool shutdown;
    };

    int Queue(const char* bytes, int length, win32::DWORD arrivedAt, bool shutdown);
    // Bytes the line may hold now.
    int Capacity();
    // Waits for a chunk to go out, or for the line's end (0, and the line
    // is marked ended). Outside the lock.
    int WaitForProgress(win32::DWORD timeoutMs);

    TcpSocket* destination;
    const win32::DWORD delay;
    const win32::DWORD up;
    // Guarded by the lock.
    std::deque<Chunk> queue;
    long long queued = 0;
    int ended = 0;
    Event wake;  // auto-reset: a chunk was queued
    Event moved;  // auto-reset: a chunk went out, or the line ended
    Event stopped;  // manual-reset: Stop was called
};
