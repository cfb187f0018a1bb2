// Locks, guards, the locked integer, events, handle owners, worker threads
// and the scrambler, with real threads. Every wait is bounded.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "foundation/Event.h"
#include "foundation/Lockable.h"
#include "foundation/LockedInt.h"
#include "foundation/ProcessHandles.h"
#include "foundation/ScopedLock.h"
#include "foundation/Scrambler.h"
#include "foundation/WorkerThread.h"
#include "platform/Win32.h"

namespace {

constexpr win32::DWORD bound = 10000;  // generous: only a broken test waits this long

// A worker whose thread runs a given body; the body's result is the exit code.
class BodyThread : public WorkerThread {
public:
    explicit BodyThread(std::function<int()> work) : body(std::move(work)) { }
    ~BodyThread() override { Wait(bound); }

    int Run() override
    {
        result = body();
        return 0;
    }
    int Exit() override { return result; }

    int ExitCode()
    {
        win32::DWORD code = 0xDEAD;
        win32::GetExitCodeThread(handle, &code);
        return static_cast<int>(code);
    }

    std::function<int()> body;
    int result = -1;
};

bool Signalled(win32::HANDLE handle, win32::DWORD timeout = bound)
{
    return win32::WaitForSingleObject(handle, timeout) == win32::WAIT_OBJECT_0;
}

// Runs body on another thread and returns its result.
int OnOtherThread(std::function<int()> body)
{
    BodyThread thread(std::move(body));
    if (thread.Start() == nullptr || thread.Wait(bound) != 1) {
        return -100;
    }
    return thread.ExitCode();
}

TEST(ScopedLock, TimeoutZeroOnMutexHeldElsewhereHoldsNothing)
{
    MutexLock mutex;
    Event taken(win32::TRUE, win32::FALSE);
    Event release(win32::TRUE, win32::FALSE);
    BodyThread holder([&] {
        mutex.Lock(win32::INFINITE);
        win32::SetEvent(taken.handle);
        Signalled(release.handle);
        return mutex.Unlock();
    });
    ASSERT_NE(holder.Start(), nullptr);
    ASSERT_TRUE(Signalled(taken.handle));

    {
        ScopedLock guard(mutex, 0);
        EXPECT_EQ(guard.held, nullptr);
    }
    {
        ScopedLock guard(&mutex, 30);  // a finite wait that times out
        EXPECT_EQ(guard.held, nullptr);
    }
    EXPECT_EQ(mutex.Lock(0), 0);  // still the holder's
    EXPECT_EQ(mutex.Unlock(), 0);  // not ours to release

    win32::SetEvent(release.handle);
    ASSERT_EQ(holder.Wait(bound), 1);
    EXPECT_EQ(holder.ExitCode(), 1);  // the holder's own release worked
    ScopedLock guard(mutex, 0);
    EXPECT_EQ(guard.held, &mutex);
}

TEST(ScopedLock, GuardThatHoldsNothingReleasesNothing)
{
    // A semaphore can be released by anyone, so a wrong release would show.
    SemaphoreLock gate(1, 1);
    ASSERT_EQ(gate.Lock(0), 1);
    EXPECT_EQ(OnOtherThread([&] {
                  ScopedLock guard(gate, 0);
                  return guard.held == nullptr ? 1 : 0;
              }),
              1);
    EXPECT_EQ(gate.Lock(0), 0);  // the count is still taken
    EXPECT_EQ(gate.Unlock(), 1);
}

TEST(ScopedLock, NestedGuardsOnCriticalSectionLeaveItFree)
{
    CriticalSectionLock lock;
    auto tryFromOtherThread = [&] {
        return OnOtherThread([&] {
            if (!win32::TryEnterCriticalSection(&lock.section)) {
                return 0;
            }
            win32::LeaveCriticalSection(&lock.section);
            return 1;
        });
    };
    {
        ScopedLock outer(lock, win32::INFINITE);
        EXPECT_EQ(outer.held, &lock);
        {
            ScopedLock inner(&lock, 0);  // the timeout is ignored
            EXPECT_EQ(inner.held, &lock);
        }
        EXPECT_EQ(tryFromOtherThread(), 0);
        {
            ScopedUnlock open(lock);
            EXPECT_EQ(tryFromOtherThread(), 1);
        }
        EXPECT_EQ(tryFromOtherThread(), 0);  // taken again at the end of the scope
    }
    EXPECT_EQ(tryFromOtherThread(), 1);

    ScopedLock none(static_cast<Lockable*>(nullptr));
    EXPECT_EQ(none.held, nullptr);
}

TEST(CriticalSectionLock, ExcludesOtherThreads)
{
    LockedInt counter(0);
    constexpr int threads = 4;
    constexpr int rounds = 20000;
    std::vector<std::unique_ptr<BodyThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::make_unique<BodyThread>([&] {
            for (int i = 0; i < rounds; ++i) {
                ScopedLock guard(counter);
                counter.value = counter.value + 1;
            }
            return 0;
        }));
        ASSERT_NE(workers.back()->Start(), nullptr);
    }
    for (auto& worker : workers) {
        ASSERT_EQ(worker->Wait(bound), 1);
    }
    EXPECT_EQ(counter.Get(), threads * rounds);
}

TEST(LockedInt, Operations)
{
    LockedInt flag;
    flag.Set(-1);
    EXPECT_EQ(flag.NotEquals(-1), 0);
    EXPECT_EQ(flag.Equals(-1), 1);
    flag.Set(1);
    EXPECT_EQ(flag.Equals(1), 1);
    EXPECT_EQ(flag.NotEquals(-1), 1);
    EXPECT_EQ(flag.Get(), 1);
    EXPECT_EQ(OnOtherThread([&] {
                  flag.Set(2);
                  return flag.Get();
              }),
              2);
    EXPECT_EQ(flag.Get(), 2);
}

TEST(MutexLock, ReentrantOwnedAndAbandoned)
{
    MutexLock mutex;
    EXPECT_EQ(mutex.Lock(win32::INFINITE), 1);
    EXPECT_EQ(mutex.Lock(0), 1);
    EXPECT_EQ(OnOtherThread([&] { return mutex.Lock(0); }), 0);
    EXPECT_EQ(mutex.Unlock(), 1);
    EXPECT_EQ(mutex.Unlock(), 1);
    EXPECT_EQ(mutex.Unlock(), 0);  // no longer owned

    // A thread that ends while owning it abandons it; the next Lock counts as taken.
    EXPECT_EQ(OnOtherThread([&] { return mutex.Lock(0); }), 1);
    EXPECT_EQ(mutex.Lock(bound), 1);
    EXPECT_EQ(mutex.Unlock(), 1);
}

TEST(SemaphoreLock, CountsAndMaximum)
{
    SemaphoreLock gate(1, 1);
    EXPECT_EQ(gate.Lock(0), 1);
    EXPECT_EQ(gate.Lock(0), 0);  // not re-entrant
    EXPECT_EQ(gate.Unlock(), 1);
    EXPECT_EQ(gate.Unlock(), 0);  // past the maximum

    SemaphoreLock pair(0, 2);
    EXPECT_EQ(pair.Lock(0), 0);
    EXPECT_EQ(pair.Unlock(), 1);
    EXPECT_EQ(pair.Unlock(), 1);
    EXPECT_EQ(pair.Unlock(), 0);
    EXPECT_EQ(pair.Lock(0), 1);
    EXPECT_EQ(pair.Lock(0), 1);
    EXPECT_EQ(pair.Lock(0), 0);
}

TEST(Locks, NullOrClosedHandlesFailQuietly)
{
    MutexLock mutex;
    win32::HANDLE saved = mutex.mutex;
    mutex.mutex = nullptr;
    EXPECT_EQ(mutex.Lock(0), 0);
    EXPECT_EQ(mutex.Unlock(), 0);
    {
        ScopedLock guard(mutex, win32::INFINITE);
        EXPECT_EQ(guard.held, nullptr);
    }
    mutex.mutex = saved;

    SemaphoreLock gate;
    ASSERT_TRUE(win32::CloseHandle(gate.semaphore));
    EXPECT_EQ(gate.Lock(win32::INFINITE), 0);
    EXPECT_EQ(gate.Unlock(), 0);
    gate.semaphore = nullptr;

    Event event(win32::TRUE, win32::FALSE);
    win32::HANDLE closed = event.handle;
    ASSERT_TRUE(win32::CloseHandle(closed));
    event.handle = nullptr;
    EXPECT_EQ(win32::WaitForSingleObject(closed, win32::INFINITE), win32::WAIT_FAILED);
    EXPECT_EQ(win32::WaitForSingleObject(nullptr, win32::INFINITE), win32::WAIT_FAILED);
}

TEST(Event, ResetModesAndWakingAWaiter)
{
    Event automatic(win32::FALSE, win32::TRUE);
    EXPECT_TRUE(Signalled(automatic.handle, 0));
    EXPECT_FALSE(Signalled(automatic.handle, 0));  // one waiter took it

    Event manual(win32::TRUE, win32::FALSE);
    EXPECT_EQ(win32::WaitForSingleObject(manual.handle, 20), win32::WAIT_TIMEOUT);
    BodyThread waiter([&] { return static_cast<int>(win32::WaitForSingleObject(manual.handle, bound)); });
    ASSERT_NE(waiter.Start(), nullptr);
    win32::SetEvent(manual.handle);
    ASSERT_EQ(waiter.Wait(bound), 1);
    EXPECT_EQ(waiter.ExitCode(), static_cast<int>(win32::WAIT_OBJECT_0));
    EXPECT_TRUE(Signalled(manual.handle, 0));
    EXPECT_TRUE(Signalled(manual.handle, 0));  // stays signalled until reset
    win32::ResetEvent(manual.handle);
    EXPECT_FALSE(Signalled(manual.handle, 0));
}

TEST(ProcessHandles, FailedFirstCloseLeavesTheSecondOpen)
{
    Event survivor(win32::TRUE, win32::FALSE);
    win32::HANDLE dead = win32::CreateEventA(nullptr, win32::TRUE, win32::FALSE, "");
    ASSERT_TRUE(win32::CloseHandle(dead));
    {
        ProcessHandles handles;
        handles.TakeHandles(dead, survivor.handle);
        handles.TakeHandles(nullptr, nullptr);
        EXPECT_EQ(handles.process, nullptr);
        EXPECT_EQ(handles.thread, nullptr);
    }
    EXPECT_TRUE(win32::SetEvent(survivor.handle));

    win32::HANDLE first = win32::CreateEventA(nullptr, win32::TRUE, win32::TRUE, "");
    win32::HANDLE second = win32::CreateEventA(nullptr, win32::TRUE, win32::TRUE, "");
    {
        ProcessHandles handles;
        handles.TakeHandles(first, second);
        EXPECT_EQ(handles.process, first);
        EXPECT_EQ(handles.thread, second);
    }
    EXPECT_EQ(win32::WaitForSingleObject(first, 0), win32::WAIT_FAILED);
    EXPECT_EQ(win32::WaitForSingleObject(second, 0), win32::WAIT_FAILED);

    ProcessHandles self;
    self.TakeHandles(win32::GetCurrentProcess(), win32::GetCurrentThread());
}

class ProbeThread : public WorkerThread {
public:
    int Init() override
    {
        ++initCalls;
        return initResult;
    }
    int Run() override
    {
        ++runCalls;
        if (gate != nullptr) {
            Signalled(gate);
        }
        return 99;
    }
    int Exit() override
    {
        ++exitCalls;
        return exitResult;
    }

    int initResult = 1;
    int exitResult = 7;
    win32::HANDLE gate = nullptr;
    int initCalls = 0;
    int runCalls = 0;
    int exitCalls = 0;
};

TEST(WorkerThread, InitZeroSkipsRunButNotExit)
{
    ProbeThread probe;
    probe.initResult = 0;
    probe.exitResult = 42;
    ASSERT_NE(probe.Start(), nullptr);
    EXPECT_NE(probe.threadId, 0u);
    ASSERT_EQ(probe.Wait(bound), 1);
    EXPECT_EQ(probe.initCalls, 1);
    EXPECT_EQ(probe.runCalls, 0);
    EXPECT_EQ(probe.exitCalls, 1);
    win32::DWORD code = 0;
    ASSERT_TRUE(win32::GetExitCodeThread(probe.handle, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(probe.Wait(0), 1);
    EXPECT_EQ(probe.IsRunning(), 0);
}

TEST(WorkerThread, RunningThreadTimesOutThenEnds)
{
    Event go(win32::TRUE, win32::FALSE);
    ProbeThread probe;
    probe.gate = go.handle;
    ASSERT_NE(probe.Start(), nullptr);
    EXPECT_EQ(probe.IsRunning(), 1);
    EXPECT_EQ(probe.Wait(20), 0);
    EXPECT_EQ(probe.HasFinished(), 0);
    win32::SetEvent(go.handle);
    ASSERT_EQ(probe.Wait(bound), 1);
    EXPECT_EQ(probe.IsRunning(), 0);
    EXPECT_EQ(probe.HasFinished(), 1);
    EXPECT_EQ(probe.runCalls, 1);
    win32::DWORD code = 0;
    ASSERT_TRUE(win32::GetExitCodeThread(probe.handle, &code));
    EXPECT_EQ(code, 7u);  // Exit's result, not Run's
}

TEST(WorkerThread, NeverStartedCountsAsEnded)
{
    ProbeThread probe;
    EXPECT_EQ(probe.handle, nullptr);
    EXPECT_EQ(probe.Wait(0), 1);
    EXPECT_EQ(probe.Wait(win32::INFINITE), 1);
    EXPECT_EQ(probe.IsRunning(), 0);
    EXPECT_EQ(probe.HasFinished(), 1);
}

TEST(WorkerThread, TakesOverAnotherThread)
{
    ProbeThread ended;
    ASSERT_NE(ended.Start(), nullptr);
    ASSERT_EQ(ended.Wait(bound), 1);
    win32::HANDLE old = ended.handle;

    // Standing for the calling thread: its pseudo-handle never ends.
    ended.TakeThread(win32::GetCurrentThread(), win32::GetCurrentThreadId());
    EXPECT_EQ(win32::WaitForSingleObject(old, 0), win32::WAIT_FAILED);  // closed
    EXPECT_EQ(ended.threadId, win32::GetCurrentThreadId());
    EXPECT_EQ(ended.IsRunning(), 1);
    ended.handle = nullptr;  // forgotten, as the application object does
}

TEST(Scrambler, SameSeedRestoresAndChunkingMatches)
{
    std::vector<unsigned char> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i);
    }
    std::vector<unsigned char> whole = data;
    ScrambleBytes(99, whole.data(), static_cast<int>(whole.size()), 1);
    EXPECT_NE(whole, data);

    std::vector<unsigned char> chunked = data;
    ScrambleBytes(99, chunked.data(), 512, 1);
    ScrambleBytes(99, chunked.data() + 512, 488, 0);
    EXPECT_EQ(chunked, whole);

    std::vector<unsigned char> otherSeed = data;
    ScrambleBytes(100, otherSeed.data(), static_cast<int>(otherSeed.size()), 1);
    EXPECT_NE(otherSeed, whole);

    ScrambleBytes(99, whole.data(), static_cast<int>(whole.size()), 1);
    EXPECT_EQ(whole, data);

    SeedRandom(5);
    int first = NextRandom();
    SeedRandom(5);
    EXPECT_EQ(NextRandom(), first);
}

}  // namespace
