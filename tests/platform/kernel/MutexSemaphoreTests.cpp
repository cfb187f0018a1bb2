// Mutexes (ownership, re-entry, abandonment), semaphores (counts and the
// maximum) and critical sections.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/platform/kernel/KernelTestSupport.h"

using namespace win32;
using kerneltest::Eventually;
using kerneltest::StartThread;

namespace {

// Runs body on another thread and returns its result.
template <typename Body> auto OnOtherThread(Body body)
{
    decltype(body()) result{};
    std::thread t([&] { result = body(); });
    t.join();
    return result;
}

TEST(Mutex, OwnerMayTakeItAgainAndMustReleaseEveryTake)
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(mutex, 20); }), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(mutex, 0); }), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(OnOtherThread([&] {
                  const DWORD r = WaitForSingleObject(mutex, 0);
                  ReleaseMutex(mutex);
                  return r;
              }),
              WAIT_OBJECT_0);
    CloseHandle(mutex);
}

TEST(Mutex, ReleaseByAThreadThatDoesNotOwnItFails)
{
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);  // owned by this thread
    const auto [ok, error] = OnOtherThread([&] {
        const BOOL released = ReleaseMutex(mutex);
        return std::pair<BOOL, DWORD>(released, GetLastError());
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, ERROR_NOT_OWNER);
    // Still held by this thread.
    EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(mutex, 0); }), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST(Mutex, MutexHeldByAnEndedThreadIsAbandonedToTheNextTaker)
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE thread = StartThread([&] { return WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0 ? 1u : 0u; });
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    ASSERT_EQ(code, 1u);
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
    // The taker owns it now, and the abandonment is reported once.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(thread);
    CloseHandle(mutex);
}

TEST(Mutex, AThreadWaitingWhenTheOwnerEndsGetsTheAbandonedIndex)
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> holding{false};
    // A plain std::thread: the layer notices its end too.
    std::thread owner([&] {
        WaitForSingleObject(mutex, 0);
        holding = true;
        WaitForSingleObject(go, 10000);
    });
    ASSERT_TRUE(Eventually([&] { return holding.load(); }));
    std::thread ender([&] {
        Sleep(30);
        SetEvent(go);
    });
    HANDLE both[2] = {event, mutex};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(mutex));
    owner.join();
    ender.join();
    CloseHandle(go);
    CloseHandle(event);
    CloseHandle(mutex);
}

TEST(Mutex, ReleaseWakesAWaitingThread)
{
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    std::atomic<DWORD> result{WAIT_FAILED};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        result = WaitForSingleObject(mutex, 10000);
        if (result == WAIT_OBJECT_0)
            ReleaseMutex(mutex);
    });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    Sleep(20);
    EXPECT_TRUE(ReleaseMutex(mutex));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    CloseHandle(mutex);
}

TEST(Semaphore, CountNeverPassesTheMaximum)
{
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 2, nullptr);
    ASSERT_NE(semaphore, nullptr);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, 1);
    previous = -1;
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, -1);
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 3, nullptr));
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(previous, 0);
    CloseHandle(semaphore);
}

TEST(Semaphore, HolderIsNotReentrant)
{
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    CloseHandle(semaphore);
}

TEST(Semaphore, BadCountsCreateNothing)
{
    EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 0, nullptr), nullptr);
    EXPECT_EQ(CreateSemaphoreA(nullptr, 2, 1, nullptr), nullptr);
    EXPECT_EQ(CreateSemaphoreA(nullptr, -1, 1, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The record is a plain field of an object, as the lock classes use it.
struct Guarded {
    Guarded() { InitializeCriticalSection(&section); }
    ~Guarded() { DeleteCriticalSection(&section); }
    CRITICAL_SECTION section;
    long counter = 0;
};

TEST(CriticalSection, ReentrantForItsOwnerAndExclusiveForOthers)
{
    Guarded g;
    EnterCriticalSection(&g.section);
    EXPECT_TRUE(TryEnterCriticalSection(&g.section));
    EXPECT_EQ(OnOtherThread([&] { return TryEnterCriticalSection(&g.section); }), FALSE);
    LeaveCriticalSection(&g.section);
    EXPECT_EQ(OnOtherThread([&] { return TryEnterCriticalSection(&g.section); }), FALSE);
    LeaveCriticalSection(&g.section);
    EXPECT_EQ(OnOtherThread([&] {
                  const BOOL taken = TryEnterCriticalSection(&g.section);
                  if (taken)
                      LeaveCriticalSection(&g.section);
                  return taken;
              }),
              TRUE);
}

TEST(CriticalSection, LeaveByAThreadThatDoesNotHoldItChangesNothing)
{
    Guarded g;
    EnterCriticalSection(&g.section);
    std::thread([&] { LeaveCriticalSection(&g.section); }).join();
    EXPECT_EQ(OnOtherThread([&] { return TryEnterCriticalSection(&g.section); }), FALSE);
    LeaveCriticalSection(&g.section);
}

TEST(CriticalSection, SerialisesConcurrentUpdates)
{
    Guarded g;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                EnterCriticalSection(&g.section);
                EnterCriticalSection(&g.section);
                ++g.counter;
                LeaveCriticalSection(&g.section);
                LeaveCriticalSection(&g.section);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g.counter, 8 * 5000);
}

}  // namespace
