// The receive throttle on its own: grants, refills, give-back, level
// changes and the release event, with real threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "foundation/Event.h"
#include "foundation/ScopedLock.h"
#include "platform/Win32.h"
#include "proxy/RecvThrottle.h"

namespace {

using namespace std::chrono_literals;

// True when condition() holds within ten seconds (looked at every millisecond).
template <typename Condition> bool Soon(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// Takes every byte of allowance there is, so that the next receiver waits;
// the bytes taken.
long long TakeAll(RecvThrottle& throttle)
{
    long long taken = 0;
    int generation = 0;
    while (throttle.allowance > 0) {
        taken += throttle.Acquire(102400, &generation);
    }
    return taken;
}

// Runs Acquire on another thread; the result arrives through a future.
std::future<int> AcquireAsync(RecvThrottle& throttle, int maxBytes, int* generation)
{
    return std::async(std::launch::async,
                      [&throttle, maxBytes, generation] { return throttle.Acquire(maxBytes, generation); });
}

TEST(RecvThrottleTest, FullPowerGrantsEverythingAtOnce)
{
    RecvThrottle throttle;
    int generation = 77;
    EXPECT_EQ(throttle.Acquire(102400, &generation), 102400);
    EXPECT_EQ(generation, 0);
    EXPECT_EQ(throttle.Acquire(102400, &generation), 102400);
    EXPECT_EQ(throttle.GetLevel(), -1);
}

TEST(RecvThrottleTest, LevelsGiveHalfTheTableRatePerRefill)
{
    RecvThrottle throttle;
    const int halves[] = {125, 250, 500, 800, 1000, 2000, 4000, 8000, 16000};
    for (int level = 0; level < RecvThrottle::LevelCount; ++level) {
        throttle.SetLevel(level);
        EXPECT_EQ(throttle.refill, halves[level]);
        EXPECT_EQ(throttle.allowance, halves[level]);
    }
    throttle.SetLevel(9);
    throttle.SetLevel(-2);
    EXPECT_EQ(throttle.GetLevel(), 8);
}

TEST(RecvThrottleTest, LevelZeroGrantsAtMost125UntilTheNextRefill)
{
    RecvThrottle throttle;
    throttle.SetLevel(0);
    int generation = 0;
    EXPECT_EQ(throttle.Acquire(102400, &generation), 125);
    EXPECT_NE(generation, 0);
    // A second receiver in the same half-second waits.
    int second = 0;
    auto waiting = AcquireAsync(throttle, 102400, &second);
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    throttle.Refill();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 125);
    EXPECT_EQ(second, generation + 1);
}

TEST(RecvThrottleTest, GiveBackCountsOnlyWithinTheSameGeneration)
{
    RecvThrottle throttle;
    throttle.SetLevel(5);
    int generation = 0;
    ASSERT_EQ(throttle.Acquire(102400, &generation), 2000);
    throttle.GiveBack(1500, generation);
    EXPECT_EQ(throttle.allowance, 1500);
    // Never above one refill.
    throttle.GiveBack(1500, generation);
    EXPECT_EQ(throttle.allowance, 2000);
    ASSERT_EQ(throttle.Acquire(102400, &generation), 2000);
    throttle.Refill();
    throttle.GiveBack(1500, generation);
    EXPECT_EQ(throttle.allowance, 2000);
    int next = 0;
    ASSERT_EQ(throttle.Acquire(500, &next), 500);
    throttle.GiveBack(300, generation);  // the old generation adds nothing
    EXPECT_EQ(throttle.allowance, 1500);
}

TEST(RecvThrottleTest, GiveBackWakesAWaiter)
{
    RecvThrottle throttle;
    throttle.SetLevel(5);
    int generation = 0;
    ASSERT_EQ(throttle.Acquire(102400, &generation), 2000);
    int other = 0;
    auto waiting = AcquireAsync(throttle, 102400, &other);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    throttle.GiveBack(1500, generation);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 1500);
}

// A refill wakes one waiter; what that waiter leaves must reach the next
// one in the same refill, not lie unused until the one after.
TEST(RecvThrottleTest, AllowanceLeftByAGrantReachesTheNextWaiter)
{
    RecvThrottle throttle;
    throttle.SetLevel(8);
    int generation = 0;
    ASSERT_EQ(throttle.Acquire(102400, &generation), 16000);
    int g1 = 0;
    int g2 = 0;
    auto first = AcquireAsync(throttle, 6000, &g1);
    auto second = AcquireAsync(throttle, 6000, &g2);
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
    throttle.Refill();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), 6000);
    EXPECT_EQ(second.get(), 6000);
    EXPECT_EQ(throttle.Acquire(102400, &generation), 4000);
}

TEST(RecvThrottleTest, ALevelChangeWakesAWaiterWithTheNewAllowance)
{
    RecvThrottle throttle;
    throttle.SetLevel(0);
    int generation = 0;
    ASSERT_EQ(throttle.Acquire(102400, &generation), 125);
    int other = 0;
    auto waiting = AcquireAsync(throttle, 102400, &other);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    throttle.SetLevel(8);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 16000);
    throttle.SetLevel(-1);
    EXPECT_EQ(throttle.Acquire(102400, &generation), 102400);
    EXPECT_EQ(generation, 0);
}

TEST(RecvThrottleTest, TheReleaseEventEndsEveryWaiterUntilReset)
{
    RecvThrottle throttle;
    throttle.SetLevel(0);
    int generation = 0;
    ASSERT_EQ(throttle.Acquire(125, &generation), 125);
    int g1 = 0;
    int g2 = 0;
    auto first = AcquireAsync(throttle, 102400, &g1);
    auto second = AcquireAsync(throttle, 102400, &g2);
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
    win32::SetEvent(throttle.release.handle);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
    win32::ResetEvent(throttle.release.handle);
    // Throttled again afterwards.
    auto third = AcquireAsync(throttle, 102400, &g1);
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
    throttle.Refill();
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(third.get(), 125);
}

// A caller's own event ends its wait alone; the others keep waiting and
// the next allowance goes to one of them.
TEST(RecvThrottleTest, ACancelEventEndsOnlyItsOwnWait)
{
    RecvThrottle throttle;
    throttle.SetLevel(0);
    int generation = 0;
    ASSERT_EQ(throttle.Acquire(125, &generation), 125);
    Event cancel(win32::TRUE, win32::FALSE);
    int g1 = 0;
    int g2 = 0;
    auto cancelled = std::async(std::launch::async, [&] { return throttle.Acquire(102400, &g1, cancel.handle); });
    auto other = AcquireAsync(throttle, 102400, &g2);
    EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout);
    win32::SetEvent(cancel.handle);
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), 0);
    EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
    throttle.Refill();
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), 125);
}

TEST(RecvThrottleTest, GenerationSkipsZero)
{
    RecvThrottle throttle;
    throttle.generation = -1;
    throttle.Refill();
    EXPECT_EQ(throttle.generation, 1);
    throttle.generation = -1;
    throttle.SetLevel(3);
    EXPECT_EQ(throttle.generation, 1);
    throttle.generation = 0x7FFFFFFF;
    throttle.Refill();
    EXPECT_NE(throttle.generation, 0);
}

// Many receivers at level 8 never get more than the refills handed out.
TEST(RecvThrottleTest, ConcurrentReceiversShareOneAllowance)
{
    RecvThrottle throttle;
    throttle.SetLevel(8);
    std::atomic<long long> granted{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> receivers;
    for (int i = 0; i < 4; ++i) {
        receivers.emplace_back([&] {
            int generation = 0;
            for (;;) {
                const int n = throttle.Acquire(3000, &generation);
                if (n == 0) {
                    return;
                }
                granted += n;
                if (n > 1000 && generation != 0) {
                    throttle.GiveBack(1000, generation);
                    granted -= 1000;
                }
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(10ms);
        throttle.Refill();
    }
    std::this_thread::sleep_for(50ms);
    win32::SetEvent(throttle.release.handle);
    for (auto& r : receivers) {
        r.join();
    }
    // SetLevel's allowance plus ten refills; give-back only returns unused bytes.
    EXPECT_LE(granted.load(), 11LL * 16000);
    EXPECT_GT(granted.load(), 0);
}

// Smooth mode: a twentieth of the rate per refill, the fractions carried
// so that twenty refills hand out the rate to the byte.
TEST(RecvThrottleTest, SmoothRefillsAddUpToTheRate)
{
    RecvThrottle throttle;
    const int rates[RecvThrottle::LevelCount] = {100, 250, 1010, 1999, 4000, 8000, 32000, 50000, 3333333};
    ASSERT_EQ(throttle.SetRates(rates), 1);
    throttle.SetSmooth(1);
    EXPECT_EQ(throttle.GetRefillPeriod(), 50u);
    for (int level = 0; level < RecvThrottle::LevelCount; ++level) {
        SCOPED_TRACE(rates[level]);
        throttle.SetLevel(level);
        EXPECT_EQ(throttle.refill, rates[level] / 20);
        TakeAll(throttle);
        long long total = 0;
        for (int refill = 0; refill < 20; ++refill) {
            throttle.Refill();
            total += TakeAll(throttle);
        }
        EXPECT_EQ(total, rates[level]);
    }
}

// A timer's refill that comes late hands out the ticks it missed (up to
// ten), and what an idle line leaves is kept only up to one refill.
TEST(RecvThrottleTest, ALateSmoothRefillMakesUpForTheTicksItMissed)
{
    RecvThrottle throttle;
    throttle.SetSmooth(1);
    const win32::DWORD before = win32::GetTickCount();
    throttle.SetLevel(8);
    ASSERT_EQ(throttle.allowance, 1600);
    std::this_thread::sleep_for(170ms);
    throttle.RefillFromTimer();
    const long long ticks = std::clamp<long long>((win32::GetTickCount() - before) / 50, 3, 10);
    EXPECT_GE(throttle.allowance, 1600 + 3 * 1600);
    EXPECT_LE(throttle.allowance, 1600 + ticks * 1600);
    std::this_thread::sleep_for(600ms);
    throttle.RefillFromTimer();
    EXPECT_EQ(throttle.allowance, 1600 + 10 * 1600);
    // A plain refill is one tick, however late.
    std::this_thread::sleep_for(120ms);
    throttle.Refill();
    EXPECT_EQ(throttle.allowance, 1600 + 1600);
}

// Waiters queue for the allowance and take it in whole turns of 1500 bytes
// in the order they came; what is left of a refill waits for the next one,
// so that no waiter's turn is cut to a remainder.
TEST(RecvThrottleTest, SmoothWaitersTakeWholeTurnsInTheirOrder)
{
    RecvThrottle throttle;
    throttle.SetSmooth(1);
    throttle.SetLevel(8);
    int generation = 0;
    ASSERT_EQ(throttle.Acquire(102400, &generation), 1500);
    ASSERT_EQ(throttle.Acquire(102400, &generation), 100);
    int g[3] = {};
    std::vector<std::future<int>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(AcquireAsync(throttle, 102400, &g[i]));
        ASSERT_TRUE(Soon([&] { return throttle.Waiting() == i + 1; }));
    }
    throttle.Refill();
    ASSERT_EQ(waiters[0].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiters[0].get(), 1500);
    EXPECT_EQ(waiters[1].wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(throttle.allowance, 100);
    throttle.Refill();
    ASSERT_EQ(waiters[1].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiters[1].get(), 1500);
    // Alone in the queue, the last one takes what there is.
    ASSERT_EQ(waiters[2].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiters[2].get(), 200);
}

// Receivers that come back for more join the end of the queue: over many
// refills each gets the same number of turns, give or take one.
TEST(RecvThrottleTest, SmoothTurnsGoRoundFairly)
{
    RecvThrottle throttle;
    throttle.SetSmooth(1);
    throttle.SetLevel(8);
    TakeAll(throttle);
    constexpr int Receivers = 4;
    std::atomic<long long> got[Receivers] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < Receivers; ++i) {
        threads.emplace_back([&, i] {
            int generation = 0;
            for (;;) {
                const int n = throttle.Acquire(102400, &generation);
                if (n == 0) {
                    return;
                }
                got[i] += n;
            }
        });
    }
    // Each refill once the last turn has been taken and everyone is back.
    const auto ready = [&] {
        ScopedLock guard(throttle);
        return throttle.allowance < RecvThrottle::TurnBytes && throttle.Waiting() == Receivers;
    };
    for (int refill = 0; refill <= 60; ++refill) {
        ASSERT_TRUE(Soon(ready));
        if (refill < 60) {
            throttle.Refill();
        }
    }
    win32::SetEvent(throttle.release.handle);
    for (auto& t : threads) {
        t.join();
    }
    long long least = got[0];
    long long most = got[0];
    long long total = 0;
    for (const auto& g : got) {
        least = std::min(least, g.load());
        most = std::max(most, g.load());
        total += g;
    }
    EXPECT_LE(most - least, RecvThrottle::TurnBytes) << least << " to " << most;
    // Nothing is lost to the turns but the rest of the last refill, which
    // still waits for a whole turn.
    EXPECT_GT(total, 60 * 1600 - RecvThrottle::TurnBytes);
    EXPECT_LE(total, 60 * 1600);
}

// The release event, a caller's cancel event and a change of mode all end
// a queued wait; the next waiter then has its turn.
TEST(RecvThrottleTest, QueuedWaitsEndAndPassTheirTurnOn)
{
    RecvThrottle throttle;
    throttle.SetSmooth(1);
    throttle.SetLevel(8);
    TakeAll(throttle);
    Event cancel(win32::TRUE, win32::FALSE);
    int g1 = 0;
    int g2 = 0;
    auto cancelled = std::async(std::launch::async, [&] { return throttle.Acquire(102400, &g1, cancel.handle); });
    const auto queued = [&](int n) { return Soon([&] { return throttle.Waiting() == n; }); };
    ASSERT_TRUE(queued(1));
    auto second = AcquireAsync(throttle, 102400, &g2);
    ASSERT_TRUE(queued(2));
    win32::SetEvent(cancel.handle);
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), 0);
    ASSERT_TRUE(queued(1));
    throttle.Refill();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), 1500);

    // Back to half-second refills: a queued waiter takes the new allowance.
    TakeAll(throttle);
    auto switched = AcquireAsync(throttle, 102400, &g1);
    ASSERT_TRUE(queued(1));
    throttle.SetSmooth(0);
    ASSERT_EQ(switched.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(switched.get(), 16000);
    EXPECT_EQ(throttle.GetRefillPeriod(), 500u);

    throttle.SetSmooth(1);
    TakeAll(throttle);
    auto released = AcquireAsync(throttle, 102400, &g2);
    ASSERT_TRUE(queued(1));
    win32::SetEvent(throttle.release.handle);
    ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(released.get(), 0);
    EXPECT_EQ(throttle.Waiting(), 0);
}

TEST(RecvThrottleTest, ARateTableReplacesTheRatesOfTheLevels)
{
    RecvThrottle throttle;
    throttle.SetLevel(8);
    const int table[RecvThrottle::LevelCount] = {100, 200, 400, 800, 1600, 3200, 6400, 50000, 100000000};
    ASSERT_EQ(throttle.SetRates(table), 1);
    EXPECT_EQ(throttle.GetLevel(), 8);
    EXPECT_EQ(throttle.GetRate(), 100000000);
    EXPECT_EQ(throttle.refill, 50000000);
    throttle.SetLevel(7);
    EXPECT_EQ(throttle.refill, 25000);
    struct Case {
        const char* why;
        int rates[RecvThrottle::LevelCount];
    };
    const Case refused[] = {
        {"below 100", {99, 200, 400, 800, 1600, 3200, 6400, 50000, 60000}},
        {"above 100000000", {100, 200, 400, 800, 1600, 3200, 6400, 50000, 100000001}},
        {"two the same", {100, 200, 400, 400, 1600, 3200, 6400, 50000, 60000}},
        {"falling", {100, 200, 400, 300, 1600, 3200, 6400, 50000, 60000}},
        {"negative", {-250, 500, 1000, 1600, 2000, 4000, 8000, 16000, 32000}},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(RecvThrottle::ValidRates(c.rates), 0) << c.why;
        EXPECT_EQ(throttle.SetRates(c.rates), 0) << c.why;
    }
    int now[RecvThrottle::LevelCount] = {};
    throttle.GetRates(now);
    EXPECT_TRUE(std::equal(now, now + RecvThrottle::LevelCount, table));
    EXPECT_EQ(throttle.SetRates(RecvThrottle::RateTable), 1);
    EXPECT_EQ(throttle.GetRate(), 16000);
}

}  // namespace
