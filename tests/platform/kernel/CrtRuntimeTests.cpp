// Per-thread state of the runtime calls (rand, localtime, asctime, strtok)
// and the number and case helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/Win32.h"

namespace {

std::vector<int> Sequence(unsigned seed, int n)
{
    win32::srand(seed);
    std::vector<int> values;
    for (int i = 0; i < n; ++i)
        values.push_back(win32::rand());
    return values;
}

TEST(Random, SequencesDependOnTheSeedAndStayInRange)
{
    const auto a = Sequence(7, 1000);
    EXPECT_EQ(a, Sequence(7, 1000));
    EXPECT_NE(a, Sequence(8, 1000));
    for (int v : a) {
        ASSERT_GE(v, 0);
        ASSERT_LE(v, win32::CRT_RAND_MAX);
    }
    // Both halves of the range turn up.
    EXPECT_NE(std::count_if(a.begin(), a.end(), [](int v) { return v > 0x4000; }), 0);
    EXPECT_NE(std::count_if(a.begin(), a.end(), [](int v) { return v < 0x4000; }), 0);
}

TEST(Random, EachThreadHasItsOwnGenerator)
{
    const auto expected = Sequence(99, 5000);
    std::thread fresh([] {
        // A thread that never seeds starts like a seed of 1.
        std::vector<int> unseeded;
        for (int i = 0; i < 10; ++i)
            unseeded.push_back(win32::rand());
        EXPECT_EQ(unseeded, Sequence(1, 10));
    });
    fresh.join();
    std::vector<std::thread> threads;
    std::atomic<int> matching{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            if (Sequence(99, 5000) == expected)
                matching.fetch_add(1);
        });
    }
    win32::srand(99);
    std::vector<int> mine;
    for (int i = 0; i < 5000; ++i)
        mine.push_back(win32::rand());
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(matching.load(), 4);
    EXPECT_EQ(mine, expected);
}

TEST(Time, LocaltimeStorageBelongsToEachThread)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::time_t when = 946684800 + t * 86400 * 40 + t * 3661;
            std::tm expected{};
            localtime_r(&when, &expected);
            for (int i = 0; i < 2000; ++i) {
                const std::tm* got = win32::localtime(&when);
                if (got == nullptr || got->tm_yday != expected.tm_yday || got->tm_hour != expected.tm_hour ||
                    got->tm_min != expected.tm_min || got->tm_sec != expected.tm_sec) {
                    wrong.fetch_add(1);
                }
                const char* text = win32::asctime(got);
                if (text == nullptr || std::strlen(text) != 25)
                    wrong.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Time, AsctimeHasTheFixedLayout)
{
    std::tm when{};
    when.tm_year = 80;
    when.tm_mon = 0;
    when.tm_mday = 2;
    when.tm_wday = 3;
    when.tm_hour = 2;
    when.tm_min = 3;
    when.tm_sec = 55;
    EXPECT_STREQ(win32::asctime(&when), "Wed Jan 02 02:03:55 1980\n");
    when.tm_mon = 12;
    EXPECT_EQ(win32::asctime(&when), nullptr);
    EXPECT_EQ(win32::asctime(nullptr), nullptr);
    EXPECT_EQ(win32::localtime(nullptr), nullptr);
    const std::time_t zero = 0;
    EXPECT_EQ(win32::gmtime(&zero)->tm_year, 70);
    EXPECT_NE(win32::ctime(&zero), nullptr);
}

TEST(Strings, ItoaTable)
{
    struct Case {
        int value;
        int radix;
        const char* text;
    };
    const Case cases[] = {
        {0, 10, "0"},
        {-123, 10, "-123"},
        {255, 16, "ff"},
        {-1, 16, "ffffffff"},
        {INT_MIN, 10, "-2147483648"},
        {INT_MAX, 10, "2147483647"},
        {5, 2, "101"},
        {35, 36, "z"},
        {12, 99, ""},
    };
    for (const Case& c : cases) {
        char buffer[40];
        EXPECT_STREQ(win32::_itoa(c.value, buffer, c.radix), c.text) << c.value << " radix " << c.radix;
        EXPECT_STREQ(win32::itoa(c.value, buffer, c.radix), c.text);
    }
    char buffer[70];
    EXPECT_STREQ(win32::_ultoa(4000000000ul, buffer, 10), "4000000000");
    EXPECT_STREQ(win32::_ltoa(-42, buffer, 10), "-42");
}

TEST(Strings, CaseHelpersTouchAsciiOnly)
{
    char text[] = "Content-Type: TEXT/Html; 日本";
    EXPECT_STREQ(win32::_strlwr(text), "content-type: text/html; 日本");
    EXPECT_STREQ(win32::strupr(text), "CONTENT-TYPE: TEXT/HTML; 日本");
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"Host", "host", 0}, {"HOST", "hosT", 0}, {"a", "B", -1},    {"b", "A", 1},
        {"abc", "ab", 1},    {"", "", 0},         {"ab", "abc", -1},
    };
    for (const Case& c : cases) {
        const int r = win32::_stricmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(win32::strcmpi(c.a, c.b), r);
    }
    EXPECT_EQ(win32::_strnicmp("Proxy-Connection", "proxy-AUTH", 6), 0);
    EXPECT_NE(win32::_strnicmp("Proxy-Connection", "proxy-AUTH", 7), 0);
}

TEST(Strings, StrtokStateBelongsToEachThread)
{
    char mine[] = "a b c";
    EXPECT_STREQ(win32::strtok(mine, " "), "a");
    std::thread([] {
        char theirs[] = "x,y";
        EXPECT_STREQ(win32::strtok(theirs, ","), "x");
        EXPECT_STREQ(win32::strtok(nullptr, ","), "y");
        EXPECT_EQ(win32::strtok(nullptr, ","), nullptr);
    }).join();
    EXPECT_STREQ(win32::strtok(nullptr, " "), "b");
    EXPECT_STREQ(win32::strtok(nullptr, " "), "c");
    EXPECT_EQ(win32::strtok(nullptr, " "), nullptr);
    char blanks[] = "   ";
    EXPECT_EQ(win32::strtok(blanks, " "), nullptr);
}

}  // namespace
