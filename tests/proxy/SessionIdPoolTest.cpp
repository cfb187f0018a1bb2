// Session numbers: rising from 1, not reused after release until the wrap.
#include <gtest/gtest.h>

#include "proxy/SessionIdPool.h"

namespace {

TEST(SessionIdPoolTest, NumbersRiseAndAreNotReusedAfterRelease)
{
    SessionIdPool pool;
    EXPECT_EQ(pool.Acquire(), 1u);
    EXPECT_EQ(pool.Acquire(), 2u);
    pool.Release(1);
    pool.Release(2);
    EXPECT_EQ(pool.Acquire(), 3u);
    EXPECT_EQ(pool.used.keys.count, 1);
}

TEST(SessionIdPoolTest, TheCounterWrapsToOneAndSkipsNumbersInUse)
{
    SessionIdPool pool;
    EXPECT_EQ(pool.Acquire(), 1u);
    EXPECT_EQ(pool.Acquire(), 2u);
    pool.next = pool.capacity - 1;
    EXPECT_EQ(pool.Acquire(), pool.capacity - 1);
    // 1 and 2 are still in use.
    EXPECT_EQ(pool.Acquire(), 3u);
    pool.Release(2);
    pool.next = 2;
    EXPECT_EQ(pool.Acquire(), 2u);
}

}  // namespace
