// Threads started with _beginthreadex: their handles, exit codes and ids;
// the per-thread last error.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "tests/platform/kernel/KernelTestSupport.h"

using namespace win32;
using kerneltest::StartThread;

namespace {

// The thread is held on an event until the checks on a running thread are done, so they cannot
// race with its end. The id from the creation call must match the one the thread sees itself.
TEST(Thread, HandleIsSignalledWhenTheThreadEndsAndKeepsItsExitCode)
{
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned id = 0;
    std::atomic<DWORD> seenId{0};
    HANDLE thread = StartThread(
        [&] {
            seenId = GetCurrentThreadId();
            WaitForSingleObject(go, 10000);
            return 42u;
        },
        &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(seenId.load(), id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_TRUE(CloseHandle(thread));
    // The exit code can be read after the thread has ended, but only while the handle is open.
    EXPECT_FALSE(GetExitCodeThread(thread, &code));
    CloseHandle(go);
}

TEST(Thread, WaitAnyOverSeveralThreadsNamesTheOneThatEnded)
{
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[3];
    for (HANDLE& t : threads)
        t = StartThread([&] { return WaitForSingleObject(go, 10000) == WAIT_OBJECT_0 ? 0u : 1u; });
    HANDLE quick = StartThread([] { return 7u; });
    HANDLE all[4] = {threads[0], threads[1], threads[2], quick};
    // The first three threads are blocked on go, so only index 3 can satisfy the wait, however
    // late the quick thread ends.
    EXPECT_EQ(WaitForMultipleObjects(4, all, FALSE, 10000), WAIT_OBJECT_0 + 3);
    SetEvent(go);
    // A wait for all reports WAIT_OBJECT_0 and no index. The quick thread's handle counts again
    // here because a wait does not consume a thread's signalled state.
    EXPECT_EQ(WaitForMultipleObjects(4, all, TRUE, 10000), WAIT_OBJECT_0);
    for (HANDLE h : all)
        CloseHandle(h);
    CloseHandle(go);
}

TEST(Thread, SuspendedCreationAndBadArgumentsFailCleanly)
{
    unsigned id = 123;
    auto noop = [](void*) -> unsigned { return 0; };
    // Suspended creation is refused outright, with 0 as the result, rather than starting the
    // thread at once.
    EXPECT_EQ(_beginthreadex(nullptr, 0, noop, nullptr, CREATE_SUSPENDED, &id), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, &id), 0u);
}

// The requested size is a lower limit only: 1024 bytes are asked for, yet the routine uses a block
// of 256 KB. It writes both ends, and volatile keeps those accesses in the program; 1 + 2 gives
// the exit code 3.
TEST(Thread, ASmallStackSizeStillGivesTheDefaultStack)
{
    auto* body = new std::function<unsigned()>([] {
        volatile char block[256 * 1024];
        block[0] = 1;
        block[sizeof block - 1] = 2;
        return static_cast<unsigned>(block[0] + block[sizeof block - 1]);
    });
    const std::uintptr_t started = _beginthreadex(nullptr, 1024, kerneltest::RunFunction, body, 0, nullptr);
    ASSERT_NE(started, 0u);
    HANDLE thread = reinterpret_cast<HANDLE>(started);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 3u);
    CloseHandle(thread);
}

TEST(Thread, ThreadIdsAreDistinctAndNeverZero)
{
    // Sized before the threads start, so each writes its own element and the vector never moves
    // under them.
    std::vector<DWORD> ids(16);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] { ids[i] = GetCurrentThreadId(); });
    for (auto& t : threads)
        t.join();
    ids.push_back(GetCurrentThreadId());
    // A set drops duplicates, so equal sizes mean 17 different ids: 16 threads and this one. Some
    // threads may have ended before others began, so an ended thread's id must not come back
    // either.
    std::set<DWORD> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size());
    EXPECT_EQ(unique.count(0), 0u);
    EXPECT_EQ(GetCurrentThreadId(), ids.back());
    EXPECT_NE(GetCurrentProcessId(), 0u);
}

// A new thread starts with ERROR_SUCCESS, not its creator's 1234, and the 99 it sets does not
// reach the creator.
TEST(Thread, LastErrorBelongsToEachThread)
{
    SetLastError(1234);
    std::thread([] {
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        SetLastError(99);
    }).join();
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Thread, ManyShortThreadsAllReportTheirCodes)
{
    std::vector<HANDLE> handles;
    // Each routine holds its own copy of i, so the codes run from 0 to 189 in steps of 3. Many
    // threads have probably ended before their turn in the second loop; their handles must still
    // hold the signal and the code.
    for (unsigned i = 0; i < 64; ++i)
        handles.push_back(StartThread([i] { return i * 3; }));
    for (unsigned i = 0; i < handles.size(); ++i) {
        ASSERT_NE(handles[i], nullptr);
        ASSERT_EQ(WaitForSingleObject(handles[i], 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(handles[i], &code));
        EXPECT_EQ(code, i * 3);
        CloseHandle(handles[i]);
    }
}

}  // namespace
