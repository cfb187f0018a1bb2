// The receive throttle on its own: grants, refills, give-back, level
// changes and the release event, with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "foundation/Event.h"
#include "platform/Win32.h"
#include "proxy/RecvThrottle.h"

namespace {

using namespace std::chrono_literals;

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

}  // namespace
