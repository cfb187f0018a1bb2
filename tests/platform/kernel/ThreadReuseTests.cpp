// Threads of _beginthreadex run one routine after another on the same
// system thread: each routine must still see a new thread (its own handle,
// id, exit code and per-thread state), a stack as large as it asked for, and
// the process must end cleanly with threads parked.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/platform/kernel/KernelTestSupport.h"

using namespace win32;
using kerneltest::Eventually;
using kerneltest::StartThread;
using kerneltest::SystemThreadCount;

namespace {

constexpr DWORD TestWaitMs = 10000;

// One routine's run: the system thread it ran on, its id, its handle.
struct RoutineRun {
    std::thread::id system;
    DWORD id = 0;
    HANDLE handle = nullptr;
};

// Starts body as a routine and waits for it to end; the handle stays open.
RoutineRun RunRoutine(const std::function<void()>& body, unsigned stackSize = 0)
{
    RoutineRun run;
    auto* routine = new std::function<unsigned()>([&run, body] {
        run.system = std::this_thread::get_id();
        run.id = GetCurrentThreadId();
        body();
        return 0u;
    });
    const std::uintptr_t started = _beginthreadex(nullptr, stackSize, kerneltest::RunFunction, routine, 0, nullptr);
    if (started == 0) {
        delete routine;
        return run;
    }
    run.handle = reinterpret_cast<HANDLE>(started);
    EXPECT_EQ(WaitForSingleObject(run.handle, TestWaitMs), WAIT_OBJECT_0);
    return run;
}

// Empties the parking lot so that the next routine to end is the one parked
// most recently.
void FreshParking()
{
    SetThreadParkingForTesting(8, TestWaitMs);
}

TEST(ThreadReuse, ARoutineRunOnAParkedThreadIsANewThread)
{
    FreshParking();
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const RoutineRun first = RunRoutine([] {});
    ASSERT_NE(first.handle, nullptr);

    std::thread::id secondSystem;
    DWORD secondId = 0;
    unsigned reportedId = 0;
    HANDLE second = StartThread(
        [&] {
            secondSystem = std::this_thread::get_id();
            secondId = GetCurrentThreadId();
            return WaitForSingleObject(go, TestWaitMs) == WAIT_OBJECT_0 ? 9u : 1u;
        },
        &reportedId);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first.handle);
    // Running: not signalled, no exit code; the first stays ended.
    EXPECT_EQ(WaitForSingleObject(second, 30), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(second, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(first.handle, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(first.handle, &code));
    EXPECT_EQ(code, 0u);

    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(second, TestWaitMs), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(second, &code));
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(secondSystem, first.system) << "the second routine did not reuse the parked thread";
    EXPECT_EQ(secondId, reportedId);
    EXPECT_NE(secondId, first.id);
    CloseHandle(first.handle);
    CloseHandle(second);
    CloseHandle(go);
}

// What a routine leaves in the per-thread state of the layer, and what the
// next routine on the same thread reads back: it must read what a new
// thread reads.
struct LeftoverCase {
    const char* name;
    std::function<void()> leave;
    std::function<long long()> read;
};

char tokens[] = "alpha beta gamma";

TEST(ThreadReuse, EachRoutineFindsThePerThreadStateOfANewThread)
{
    const LeftoverCase cases[] = {
        {"last error", [] { SetLastError(1234); }, [] { return static_cast<long long>(GetLastError()); }},
        {"errno", [] { errno = EBADF; }, [] { return static_cast<long long>(errno); }},
        {"rand", [] { win32::srand(99); }, [] { return static_cast<long long>(win32::rand()); }},
        {"strtok", [] { win32::strtok(tokens, " "); },
         [] { return static_cast<long long>(win32::strtok(nullptr, " ") != nullptr); }},
        {"asctime text",
         [] {
             std::tm t{};
             t.tm_mday = 1;
             win32::asctime(&t);
         },
         [] {
             // The storage itself is not reachable before a call; a new
             // thread's first ctime of 0 shows no trace of an earlier text.
             const std::time_t zero = 0;
             const char* text = win32::ctime(&zero);
             return static_cast<long long>(text == nullptr ? 0 : std::strlen(text));
         }},
    };
    for (const LeftoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        long long fresh = -1;
        std::thread([&] { fresh = c.read(); }).join();

        FreshParking();
        const RoutineRun dirty = RunRoutine(c.leave);
        long long seen = -1;
        const RoutineRun next = RunRoutine([&] { seen = c.read(); });
        EXPECT_EQ(next.system, dirty.system) << "not run on the parked thread";
        EXPECT_EQ(seen, fresh);
        CloseHandle(dirty.handle);
        CloseHandle(next.handle);
    }
}

TEST(ThreadReuse, AMutexHeldWhenARoutineEndsIsAbandonedThoughItsThreadLivesOn)
{
    FreshParking();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    const RoutineRun holder = RunRoutine([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); });
    DWORD taken = WAIT_FAILED;
    BOOL releasedOnce = FALSE, releasedTwice = TRUE;
    const RoutineRun next = RunRoutine([&] {
        taken = WaitForSingleObject(mutex, 0);
        releasedOnce = ReleaseMutex(mutex);
        releasedTwice = ReleaseMutex(mutex);
    });
    EXPECT_EQ(next.system, holder.system) << "not run on the parked thread";
    // Taken anew, as abandoned; not a second take by the same owner.
    EXPECT_EQ(taken, WAIT_ABANDONED_0);
    EXPECT_TRUE(releasedOnce);
    EXPECT_FALSE(releasedTwice);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
    CloseHandle(holder.handle);
    CloseHandle(next.handle);
    CloseHandle(mutex);
}

TEST(ThreadReuse, ALargerStackThanTheParkedThreadsHaveIsGranted)
{
    FreshParking();
    const RoutineRun parked = RunRoutine([] {});
    constexpr std::size_t Used = 24u << 20;
    // Touched from the top down, so a stack too small ends in its guard page.
    long touched = 0;
    const RoutineRun big = RunRoutine(
        [&touched] {
            volatile char block[Used];
            for (std::size_t i = Used; i > 0; i -= 4096) {
                block[i - 1] = 1;
                touched += block[i - 1];
            }
        },
        32u << 20);
    EXPECT_EQ(touched, static_cast<long>(Used / 4096));
    ASSERT_NE(big.handle, nullptr);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(big.handle, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_NE(big.system, parked.system);
    CloseHandle(parked.handle);
    CloseHandle(big.handle);
}

TEST(ThreadReuse, ParkedThreadsAreBoundedAndEndWhenIdle)
{
    SetThreadParkingForTesting(2, 1500);
    // A sanitizer may start a thread of its own with the process's second one.
    std::thread([] {}).join();
    const int before = SystemThreadCount();
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[6];
    for (HANDLE& t : threads)
        t = StartThread([&] { return WaitForSingleObject(go, TestWaitMs) == WAIT_OBJECT_0 ? 0u : 1u; });
    for (HANDLE t : threads)
        ASSERT_NE(t, nullptr);
    SetEvent(go);
    ASSERT_EQ(WaitForMultipleObjects(6, threads, TRUE, TestWaitMs), WAIT_OBJECT_0);
    // A thread parks before its handle is signalled.
    EXPECT_EQ(ParkedThreadCountForTesting(), 2u);
    EXPECT_TRUE(Eventually([] { return ParkedThreadCountForTesting() == 0; }));
    EXPECT_TRUE(Eventually([&] { return SystemThreadCount() <= before; }));
    for (HANDLE t : threads)
        CloseHandle(t);
    CloseHandle(go);
}

// Exits the process from a static destructor's point of view: a thread
// started and waited for there, with other threads parked.
struct LateThread {
    ~LateThread()
    {
        HANDLE late = StartThread([] { return 7u; });
        DWORD code = 0;
        if (late == nullptr || WaitForSingleObject(late, TestWaitMs) != WAIT_OBJECT_0)
            std::abort();
        GetExitCodeThread(late, &code);
        std::fprintf(stderr, "late thread: %u\n", static_cast<unsigned>(code));
    }
};

void ExitWithParkedThreads()
{
    static LateThread late;
    HANDLE threads[8];
    for (HANDLE& t : threads)
        t = StartThread([] { return 0u; });
    WaitForMultipleObjects(8, threads, TRUE, TestWaitMs);
    for (HANDLE t : threads)
        CloseHandle(t);
    std::exit(ParkedThreadCountForTesting() > 0 ? 0 : 3);
}

TEST(ThreadReuse, TheProcessExitsCleanlyWithParkedThreads)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitWithParkedThreads(), ::testing::ExitedWithCode(0), "late thread: 7");
}

}  // namespace
