// Speed of the kernel layer's paths that the proxy engine runs per request:
// a thread started, ended and waited for (two per request), and waits and
// signals on handles from many threads at once (every session lock, every
// relay hand-off).
#include <benchmark/benchmark.h>

#include <array>

#include "platform/Win32.h"

using namespace win32;

namespace {

constexpr DWORD StepTimeoutMs = 10000;
constexpr int MaxThreads = 16;

unsigned Nothing(void*)
{
    return 7;
}

// One thread started, waited for and its handle closed, as a session does
// with its relay. With several benchmark threads, that many start at once.
void ThreadStartExitWait(benchmark::State& state)
{
    for (auto _ : state) {
        const std::uintptr_t started = _beginthreadex(nullptr, 0, Nothing, nullptr, 0, nullptr);
        if (started == 0) {
            state.SkipWithError("_beginthreadex failed");
            break;
        }
        HANDLE thread = reinterpret_cast<HANDLE>(started);
        if (WaitForSingleObject(thread, StepTimeoutMs) != WAIT_OBJECT_0) {
            state.SkipWithError("thread did not end");
            break;
        }
        DWORD code = 0;
        GetExitCodeThread(thread, &code);
        benchmark::DoNotOptimize(code);
        CloseHandle(thread);
    }
    state.SetItemsProcessed(state.iterations());
}

// Objects shared by the benchmark threads; made once, never closed.
struct Shared {
    Shared()
    {
        for (int i = 0; i < MaxThreads; ++i) {
            ping[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            pong[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            mutex[i] = CreateMutexA(nullptr, FALSE, nullptr);
        }
        semaphore = CreateSemaphoreA(nullptr, 4, 4, nullptr);
    }
    std::array<HANDLE, MaxThreads> ping{}, pong{}, mutex{};
    HANDLE semaphore = nullptr;
};

Shared& Objects()
{
    static Shared* const shared = new Shared;
    return *shared;
}

// Threads in pairs hand a token back and forth through two auto-reset
// events: every step is a SetEvent that wakes a waiting thread. Pairs share
// nothing but the kernel layer.
void EventPingPong(benchmark::State& state)
{
    Shared& s = Objects();
    const int pair = state.thread_index() / 2;
    const bool first = state.thread_index() % 2 == 0;
    for (auto _ : state) {
        if (first) {
            SetEvent(s.ping[pair]);
            if (WaitForSingleObject(s.pong[pair], StepTimeoutMs) != WAIT_OBJECT_0) {
                state.SkipWithError("no answer");
                break;
            }
        } else {
            if (WaitForSingleObject(s.ping[pair], StepTimeoutMs) != WAIT_OBJECT_0) {
                state.SkipWithError("no token");
                break;
            }
            SetEvent(s.pong[pair]);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Each thread takes and gives back a mutex of its own, as a session takes
// its own lock: nothing is shared between the objects.
void OwnMutexWaitRelease(benchmark::State& state)
{
    HANDLE mutex = Objects().mutex[state.thread_index()];
    for (auto _ : state) {
        if (WaitForSingleObject(mutex, StepTimeoutMs) != WAIT_OBJECT_0) {
            state.SkipWithError("mutex not taken");
            break;
        }
        ReleaseMutex(mutex);
    }
    state.SetItemsProcessed(state.iterations());
}

// All threads take and give back one semaphore of count 4: one object
// under contention, with waits that block.
void SharedSemaphoreWaitRelease(benchmark::State& state)
{
    HANDLE semaphore = Objects().semaphore;
    for (auto _ : state) {
        if (WaitForSingleObject(semaphore, StepTimeoutMs) != WAIT_OBJECT_0) {
            state.SkipWithError("semaphore not taken");
            break;
        }
        ReleaseSemaphore(semaphore, 1, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(ThreadStartExitWait)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(EventPingPong)->Threads(2)->Threads(16)->UseRealTime();
BENCHMARK(OwnMutexWaitRelease)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(SharedSemaphoreWaitRelease)->Threads(16)->UseRealTime();
