// WorkerThread: base class of every object that owns one thread (the accept
// thread, each browser session, each response relay). The thread runs
// Init(); Run() only when Init returned non-zero; then Exit(), whose result
// is the thread's exit code. The destructor neither stops nor waits for the
// thread: the owner ends it (usually by closing the socket it blocks on)
// and calls Wait(-1) before destroying the object.
//
// The standard library reports a failed allocation by throwing; on this
// thread that ends the routine, not the process: OutOfMemory runs in place
// of the rest of Init or Run, and Exit still runs.
#pragma once

#include <atomic>

#include "platform/Win32.h"

class WorkerThread {
public:
    win32::HANDLE handle = nullptr;
    win32::DWORD threadId = 0;

    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    virtual int Init();
    virtual int Exit();
    virtual int Run();
    // Called on the thread when Init or Run ran out of memory, before Exit.
    // Does nothing unless overridden; memory may run out here too.
    virtual void OutOfMemory();
    // Closes the thread handle, if any; does not wait.
    virtual ~WorkerThread();

    // Starts the thread (called at most once); returns its handle, null on failure.
    win32::HANDLE Start(unsigned creationFlags = 0);
    // 1 when there is no thread or it ended within the timeout; else 0.
    int Wait(win32::DWORD timeout);
    // 0 when there is no thread or it has ended; 1 otherwise.
    int IsRunning();
    // 1 when there is no thread or its Exit has returned; takes no lock,
    // for scans over many threads. The thread may still be ending: Wait
    // tells when it has.
    int HasFinished() const;
    // Closes the handle held, then stands for the given thread.
    void TakeThread(win32::HANDLE threadHandle, win32::DWORD id);

private:
    static unsigned ThreadEntry(void* argument);

    std::atomic<int> finished{0};
};
