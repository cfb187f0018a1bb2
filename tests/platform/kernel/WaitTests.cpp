// Events and the two waits: timeouts, wake-ups from other threads, the
// exactly-one release of auto-reset events, wait-any indices, and waits on
// handles that are null, closed, unknown or pseudo.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/platform/kernel/KernelTestSupport.h"

using namespace win32;
using kerneltest::Eventually;

namespace {

// The cast drops fractions, so 59.9 ms counts as 59 and a wait that returns even slightly early is
// noticed. The steady clock is not moved by changes to the system time.
long long MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(Wait, UnsignalledEventTimesOutAfterTheTimeout)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 60), WAIT_TIMEOUT);
    EXPECT_GE(MillisecondsSince(start), 60);
    EXPECT_TRUE(CloseHandle(event));
}

// The 30 ms delay makes it likely that the main thread is already blocked when the signal comes.
// The result is the same if it is not, because the event keeps its signal until a wait takes it.
TEST(Wait, WaitIsWokenBySetEventFromAnotherThread)
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::thread setter([&] {
        Sleep(30);
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    setter.join();
    // The wake consumed the auto-reset event.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// A successful wait leaves a manual-reset event set, so the second wait succeeds as well; only
// ResetEvent clears it.
TEST(Wait, ManualResetEventStaysSignalledUntilReset)
{
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// Several threads wait on one event; count how many each SetEvent releases.
struct Waiters {
    // The threads capture this, so the object must stay where it was built until they are joined.
    explicit Waiters(HANDLE e, int n) : event(e)
    {
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([this] {
                // Counted before the wait begins, so a full count means that the threads are about
                // to block, not that they have.
                waiting.fetch_add(1);
                if (WaitForSingleObject(event, 10000) == WAIT_OBJECT_0)
                    released.fetch_add(1);
            });
        }
    }
    // Joining here lets a test close the event after the enclosing block, when no waiter uses it
    // any more. A waiter that gets no signal gives up after ten seconds, so the join still ends.
    ~Waiters()
    {
        for (auto& t : threads)
            t.join();
    }
    HANDLE event;
    std::atomic<int> waiting{0};
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
};

// Signals are sent one at a time, each after the previous release was seen. Two signals in a row
// could merge, since an auto-reset event holds one signal at most, and a waiter would then be left
// over.
TEST(Wait, AutoResetEventReleasesExactlyOneWaiterPerSignal)
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    {
        Waiters waiters(event, 4);
        ASSERT_TRUE(Eventually([&] { return waiters.waiting.load() == 4; }));
        Sleep(50);  // let them block; a signal before a wait is kept anyway
        for (int signal = 1; signal <= 4; ++signal) {
            EXPECT_TRUE(SetEvent(event));
            ASSERT_TRUE(Eventually([&] { return waiters.released.load() >= signal; }));
            // Time for a second waiter to come through by mistake; without the pause the exact
            // count below could be checked too early to notice it.
            Sleep(50);
            EXPECT_EQ(waiters.released.load(), signal);
        }
    }
    // Four signals met four waiters, so no signal may be left over.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

// One SetEvent must free all four threads. A thread that has counted itself but not yet blocked is
// released too, as the event stays set.
TEST(Wait, ManualResetEventReleasesEveryWaiter)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        Waiters waiters(event, 4);
        ASSERT_TRUE(Eventually([&] { return waiters.waiting.load() == 4; }));
        SetEvent(event);
        EXPECT_TRUE(Eventually([&] { return waiters.released.load() == 4; }));
    }
    CloseHandle(event);
}

TEST(Wait, WaitAnyReturnsTheIndexOfTheSignalledObject)
{
    struct Case {
        std::vector<int> signalled;
        DWORD expected;
    };
    const Case cases[] = {
        {{}, WAIT_TIMEOUT},       {{0}, WAIT_OBJECT_0},
        {{2}, WAIT_OBJECT_0 + 2}, {{1, 2}, WAIT_OBJECT_0 + 1},  // the lowest index wins
        {{3}, WAIT_OBJECT_0 + 3},  // the semaphore
    };
    for (const Case& c : cases) {
        // New objects for each case, because a successful wait takes the signal of an auto-reset
        // event or a count of the semaphore and would change the next case.
        HANDLE objects[4] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                             CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateSemaphoreA(nullptr, 0, 1, nullptr)};
        for (int i : c.signalled) {
            if (i == 3) {
                ReleaseSemaphore(objects[3], 1, nullptr);
            } else {
                SetEvent(objects[i]);
            }
        }
        // The signals are given before the wait, so only the case with none uses up the 20 ms.
        // With objects 1 and 2 both signalled the result is WAIT_OBJECT_0 + 1.
        EXPECT_EQ(WaitForMultipleObjects(4, objects, FALSE, 20), c.expected);
        for (HANDLE h : objects)
            CloseHandle(h);
    }
}

// Here the wait starts with nothing signalled, so the index must come from the wake-up and not
// from a first look at the objects.
TEST(Wait, WaitAnyIsWokenByTheObjectSignalledLater)
{
    HANDLE objects[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    std::thread setter([&] {
        Sleep(30);
        SetEvent(objects[1]);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, 10000), WAIT_OBJECT_0 + 1);
    setter.join();
    for (HANDLE h : objects)
        CloseHandle(h);
}

TEST(Wait, WaitAllNeedsEveryObject)
{
    HANDLE objects[2] = {CreateEventA(nullptr, FALSE, TRUE, nullptr), CreateSemaphoreA(nullptr, 0, 1, nullptr)};
    // The event is set but the semaphore's count is 0, so the wait for both runs out.
    EXPECT_EQ(WaitForMultipleObjects(2, objects, TRUE, 20), WAIT_TIMEOUT);
    // Nothing was taken by the failed wait: the auto-reset event is still set.
    ReleaseSemaphore(objects[1], 1, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(2, objects, TRUE, 0), WAIT_OBJECT_0);
    // The successful wait took from both at once: the event is reset and the count is back to 0.
    EXPECT_EQ(WaitForSingleObject(objects[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(objects[1], 0), WAIT_TIMEOUT);
    // The same handle twice in a wait for all is refused as a bad argument, not reported as a
    // timeout.
    HANDLE twice[2] = {objects[0], objects[0]};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    for (HANDLE h : objects)
        CloseHandle(h);
}

TEST(Wait, BadHandlesFailAndNeverCrash)
{
    HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // A null handle, one that was valid until closed, and two numbers that did not come from a
    // create call.
    const HANDLE bad[] = {nullptr, closed, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x12345)),
                          reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(4))};
    for (HANDLE h : bad) {
        // Cleared first, so that the error read below was set by this wait and not by the previous
        // round.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 1000), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_FALSE(ReleaseMutex(h));
        EXPECT_FALSE(CloseHandle(h));
    }
    HANDLE good = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE mixed[2] = {good, closed};
    // One bad handle fails the whole call, even though the good event at index 0 is signalled and
    // could have satisfied it.
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(0, mixed, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
    // A handle of the wrong kind is refused by the calls of another kind.
    EXPECT_FALSE(ReleaseSemaphore(good, 1, nullptr));
    CloseHandle(good);
}

TEST(Wait, HandleValuesAreNotReused)
{
    std::vector<HANDLE> seen;
    for (int i = 0; i < 100; ++i) {
        HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Each new value is compared with all earlier ones, whose objects are already closed.
        // Handing out a freed value again would let an old copy of a handle act on an unrelated
        // object.
        for (HANDLE old : seen)
            ASSERT_NE(h, old);
        seen.push_back(h);
        CloseHandle(h);
    }
    // A stale handle does not reach the newest object.
    HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(SetEvent(seen.back()));
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
    CloseHandle(fresh);
}

// The pseudo-handles name the calling thread and process, which are running while they ask, so a
// wait with a limit times out. An unlimited wait on the thread alone is refused at once instead of
// hanging.
TEST(Wait, PseudoHandlesStandForTheLivingCaller)
{
    EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 10), WAIT_TIMEOUT);
    // Waiting without limit for oneself would never end.
    EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), INFINITE), WAIT_FAILED);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // Closing a pseudo-handle reports success but ends nothing: the same value still works in the
    // wait below.
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
    // With a real object beside it, a pseudo-handle just never fires.
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE both[2] = {GetCurrentThread(), event};
    // No time limit is accepted here because the event can end the wait. It is already set, so the
    // index is 1.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    CloseHandle(event);
}

TEST(Wait, NamedObjectsAreSharedWithinTheProcess)
{
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "kernel-test-name");
    // A creation that makes a new object sets the last error to ERROR_SUCCESS. That is how a
    // caller tells it from opening an existing one, as both return a valid handle.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, "kernel-test-name");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_NE(second, nullptr);
    // Two handles with different values lead to one event: setting it through the first is seen
    // through the second.
    EXPECT_NE(first, second);
    SetEvent(first);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    // Names are shared by all kinds of object, so a mutex cannot take a name that an event holds.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "kernel-test-name"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(first);
    CloseHandle(second);
    // Once every handle is closed the name is free again.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "kernel-test-name");
    EXPECT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(mutex);
}

TEST(Wait, ProducersAndConsumersAgreeOnEveryCount)
{
    // Many threads on one semaphore and one auto-reset event at once.
    HANDLE items = CreateSemaphoreA(nullptr, 0, 1000000, nullptr);
    // Manual-reset, so a single SetEvent ends all four consumers.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    constexpr int producers = 4, consumers = 4, perProducer = 2000;
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
            // The stop event has index 0 and the lowest index wins, so a consumer that finds both
            // signalled leaves without taking an item. This is why stop is set only after all
            // items are counted.
            HANDLE both[2] = {stop, items};
            for (;;) {
                const DWORD r = WaitForMultipleObjects(2, both, FALSE, 10000);
                // Index 1 means that one count was taken. Stop, a timeout or a failure ends the
                // consumer.
                if (r != WAIT_OBJECT_0 + 1)
                    return;
                consumed.fetch_add(1);
            }
        });
    }
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < perProducer; ++i)
                ReleaseSemaphore(items, 1, nullptr);
        });
    }
    // 4 producers with 2000 releases each make 8000 counts. A lost count keeps the total below
    // that until the limit passes; a count taken twice shows in the exact check after the join.
    EXPECT_TRUE(Eventually([&] { return consumed.load() == producers * perProducer; }, 60000));
    SetEvent(stop);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(consumed.load(), producers * perProducer);
    EXPECT_EQ(WaitForSingleObject(items, 0), WAIT_TIMEOUT);
    CloseHandle(items);
    CloseHandle(stop);
}

TEST(Wait, WaitAllIsWokenWhenTheLastObjectArrivesAndTakesNothingBefore)
{
    HANDLE objects[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateSemaphoreA(nullptr, 0, 1, nullptr)};
    // A starting value that tells whether the waiter has stored a result yet.
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForMultipleObjects(2, objects, TRUE, 10000); });
    Sleep(30);
    // With only one of the two objects ready the waiter must go on waiting, and the second pause
    // gives a wrong early return time to show.
    SetEvent(objects[0]);
    Sleep(30);
    EXPECT_EQ(result.load(), 0xDEADu);
    ReleaseSemaphore(objects[1], 1, nullptr);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    // The late wake-up took both objects together, the event's signal and the semaphore's single
    // count.
    EXPECT_EQ(WaitForSingleObject(objects[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(objects[1], 0), WAIT_TIMEOUT);
    for (HANDLE h : objects)
        CloseHandle(h);
}

// Takers with short timeouts, for one object and for all of two, race the
// releases: every count released is taken exactly once.
TEST(Wait, TimedWaitsRacingReleasesNeitherLoseNorDoubleACount)
{
    constexpr int Released = 4000;
    // Each semaphore gets exactly 4000 releases, so a maximum of 4000 cannot be exceeded even if
    // no taker runs in the meantime.
    HANDLE pair[2] = {CreateSemaphoreA(nullptr, 0, Released, nullptr), CreateSemaphoreA(nullptr, 0, Released, nullptr)};
    std::atomic<int> taken[2] = {0, 0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                // Threads 0 and 3 take from both semaphores or from neither; the other four take
                // from whichever is ready. The 1 ms limit makes many waits expire just as a count
                // arrives.
                if (t % 3 == 0) {
                    if (WaitForMultipleObjects(2, pair, TRUE, 1) == WAIT_OBJECT_0) {
                        taken[0].fetch_add(1);
                        taken[1].fetch_add(1);
                    }
                } else {
                    const DWORD r = WaitForMultipleObjects(2, pair, FALSE, 1);
                    if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1)
                        taken[r - WAIT_OBJECT_0].fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < Released; ++i) {
        // The order alternates, first 0 then 1, next 1 then 0, so that neither semaphore is always
        // the last to complete a pair.
        ReleaseSemaphore(pair[i % 2], 1, nullptr);
        ReleaseSemaphore(pair[(i + 1) % 2], 1, nullptr);
    }
    EXPECT_TRUE(Eventually([&] { return taken[0].load() + taken[1].load() == 2 * Released; }, 60000));
    stop = true;
    for (auto& t : threads)
        t.join();
    // Checked one by one, because a count lost on one semaphore and doubled on the other would
    // leave the sum at 8000.
    EXPECT_EQ(taken[0].load(), Released);
    EXPECT_EQ(taken[1].load(), Released);
    EXPECT_EQ(WaitForSingleObject(pair[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(pair[1], 0), WAIT_TIMEOUT);
    for (HANDLE h : pair)
        CloseHandle(h);
}

// Handles closed while other threads signal and wait on them: every call
// either works or fails cleanly, and nothing reaches a freed object.
TEST(Wait, HandlesClosedWhileOtherThreadsUseThemFailCleanly)
{
    constexpr int Slots = 16;
    std::atomic<HANDLE> slots[Slots] = {};
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                // Manual-reset and auto-reset events alternate, so both kinds are closed under
                // use.
                HANDLE made = CreateEventA(nullptr, i % 2 == 0, FALSE, nullptr);
                // The exchange hands each old handle to exactly one thread, which then owns it and
                // must be able to close it. A separate load and store could let both threads close
                // the same one.
                HANDLE old = slots[(i + t) % Slots].exchange(made);
                if (old != nullptr && !CloseHandle(old))
                    unexpected.fetch_add(1);
            }
            // The first maker to finish stops the six users. The other maker does not look at the
            // flag and completes its own rounds.
            stop = true;
        });
    }
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned i = t; !stop.load(); ++i) {
                // The value may be null, if the slot is not yet filled, or closed a moment later
                // by a maker. Each call below may therefore fail, and WAIT_FAILED and FALSE are
                // accepted results.
                HANDLE h = slots[i % Slots].load();
                HANDLE two[2] = {h, slots[(i + 1) % Slots].load()};
                // Every fourth wait may block for 1 ms, so that a handle can be closed during a
                // wait and not only between calls.
                const DWORD one = WaitForSingleObject(h, i % 4 == 0 ? 1 : 0);
                const DWORD any = WaitForMultipleObjects(2, two, FALSE, 0);
                const BOOL set = SetEvent(h);
                if ((one != WAIT_OBJECT_0 && one != WAIT_TIMEOUT && one != WAIT_FAILED) ||
                    (any > WAIT_OBJECT_0 + 1 && any != WAIT_TIMEOUT && any != WAIT_FAILED) ||
                    (set != TRUE && set != FALSE))
                    unexpected.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Both makers pass over each of the 16 slots many times, so every slot now holds the last
    // handle put there, still open. It closes once, and a wait on it afterwards fails.
    for (auto& slot : slots) {
        HANDLE h = slot.load();
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    }
}

}  // namespace
