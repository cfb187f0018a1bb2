// The stacks of _beginthreadex's threads come from a pool of the layer's
// own: each still has a guard page below it, an ended thread's stack serves
// a later thread, and the pages of a burst's stacks go back once it is over.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/kernel/StackPool.h"
#include "tests/platform/kernel/KernelTestSupport.h"

using namespace win32;
using kerneltest::Eventually;
using kerneltest::StartThread;
using kerneltest::SystemThreadCount;

namespace {

constexpr DWORD TestWaitMs = 10000;

// Runs count routines at once, each touching `touch` bytes of its stack, and
// waits for all of them.
void Burst(int count, std::size_t touch)
{
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i) {
        threads.push_back(StartThread([go, touch] {
            volatile char* low = static_cast<volatile char*>(__builtin_alloca(touch));
            for (std::size_t at = 0; at < touch; at += 4096)
                low[at] = 1;
            return WaitForSingleObject(go, TestWaitMs) == WAIT_OBJECT_0 ? 0u : 1u;
        }));
        ASSERT_NE(threads.back(), nullptr);
    }
    SetEvent(go);
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, TestWaitMs), WAIT_OBJECT_0);
        DWORD code = 1;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(t);
    }
    CloseHandle(go);
}

// Ends every thread of the last burst, as once their idle time runs out.
void EndParkedThreads(int before)
{
    SetThreadParkingForTesting(0, TestWaitMs);
    EXPECT_TRUE(Eventually([before] { return SystemThreadCount() <= before; }));
    SetThreadParkingForTesting(1024, 2000);
}

void WriteBelowOwnStack()
{
    HANDLE thread = StartThread([] {
        pthread_attr_t attributes;
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0 ||
            pthread_attr_getstack(&attributes, &low, &size) != 0)
            return 2u;
        pthread_attr_destroy(&attributes);
        std::fprintf(stderr, "stack of %zu bytes\n", size);
        static_cast<volatile char*>(low)[-1] = 1;
        return 0u;
    });
    WaitForSingleObject(thread, TestWaitMs);
    DWORD code = 9;
    GetExitCodeThread(thread, &code);
    std::fprintf(stderr, "wrote below the stack, code %u\n", static_cast<unsigned>(code));
    std::exit(0);
}

TEST(StackPool, TheByteBelowAThreadsStackIsAGuard)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(WriteBelowOwnStack(), "stack of");
}

TEST(StackPool, TheStacksOfEndedThreadsServeTheNextBurst)
{
    std::thread([] {}).join();  // a sanitizer may start a thread of its own with the second one
    const int before = SystemThreadCount();
    const std::size_t mapped = kernel::StackPool::Instance().CountsForTesting().mapped;
    constexpr int Size = 150;
    constexpr int Rounds = 4;
    for (int round = 0; round < Rounds; ++round) {
        Burst(Size, 64 * 1024);
        EndParkedThreads(before);
    }
    // A burst's threads are its routines and at most one spare each; without
    // reuse every round would map its own.
    EXPECT_LE(kernel::StackPool::Instance().CountsForTesting().mapped, mapped + 2 * Size);
}

TEST(StackPool, APastBurstKeepsLittleOfItsStacksResident)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps most of a MiB of its own at the top of every thread's stack";
#endif
    std::thread([] {}).join();
    const int before = SystemThreadCount();
    Burst(1000, 96 * 1024);
    EndParkedThreads(before);
    // Kept, the pages the thousand threads touched would be about 100 MiB;
    // a few dozen stacks stay warm for the next starts.
    EXPECT_LT(kernel::StackPool::Instance().CountsForTesting().residentBytes, 16u << 20);
}

}  // namespace
