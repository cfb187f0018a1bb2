// TextString, PtrArray and SortedPtrMap: text operations (including texts
// that refer to their own buffer), the growth rule, ownership of elements,
// and the lazily sorted map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/PtrArray.h"
#include "foundation/SortedPtrMap.h"
#include "foundation/TextString.h"

namespace {

std::vector<std::string> Texts(const PtrArray& array)
{
    std::vector<std::string> out;
    for (int i = 0; i < array.count; ++i) {
        out.emplace_back(static_cast<TextString*>(array.items[i])->data);
    }
    return out;
}

TEST(TextString, NewTextIsEmptyWithBuffer)
{
    TextString s;
    ASSERT_NE(s.data, nullptr);
    EXPECT_EQ(s.data[0], '\0');
    EXPECT_EQ(s.Length(), 0);
    EXPECT_EQ(s.Equals(""), 1);
    s.Assign("abc");
    s.Clear();
    EXPECT_EQ(s.Length(), 0);
    s.Allocate(16);
    EXPECT_EQ(s.Length(), 0);
    std::memcpy(s.data, "0123456789abcde", 16);  // the whole requested size is usable
    EXPECT_EQ(s.Length(), 15);
}

TEST(TextString, OwnBufferAsSourceIsSafe)
{
    TextString s("hello");
    s.Assign(s.data + 2);
    EXPECT_STREQ(s.data, "llo");
    s.Append(s.data);
    EXPECT_STREQ(s.data, "llollo");
    s.Append(s.data + 4);
    EXPECT_STREQ(s.data, "llollolo");
    char* before = s.data;
    s.Assign(s);
    EXPECT_EQ(s.data, before);
    TextString copy(s);
    EXPECT_NE(copy.data, s.data);
    EXPECT_STREQ(copy.data, "llollolo");
    copy = copy;
    EXPECT_STREQ(copy.data, "llollolo");
}

TEST(TextString, AppendChar)
{
    TextString s("ab");
    s.AppendChar('c');
    s.AppendChar('\0');
    EXPECT_STREQ(s.data, "abc");
    EXPECT_EQ(s.Length(), 3);
}

TEST(TextString, Find)
{
    struct Case {
        const char* text;
        int start;
        const char* needle;
        int expected;
    };
    const Case cases[] = {
        {"a//b", 1, "//", 2}, {"a//b", 4, "/", 0}, {"a//b", 3, "/", 3},  {"a//b", 2, "//", 2}, {"a//b", 3, "//", 0},
        {"a//b", 0, "a", 1},  {"a//b", 5, "b", 0}, {"a//b", 99, "b", 0}, {"", 1, "x", 0},      {"abcabc", 2, "abc", 4},
    };
    for (const Case& c : cases) {
        TextString s(c.text);
        EXPECT_EQ(s.Find(c.start, c.needle), c.expected) << c.text << " from " << c.start << " for " << c.needle;
    }
}

TEST(TextString, LeftAndRight)
{
    struct Case {
        const char* text;
        int n;
        const char* left;
        const char* right;
    };
    // Counts outside 0 .. length are limited to it.
    const Case cases[] = {
        {"abcdef", 2, "ab", "ef"}, {"abcdef", 0, "", ""}, {"abcdef", 6, "abcdef", "abcdef"},
        {"abc", 10, "abc", "abc"}, {"abc", -3, "", ""},   {"", 0, "", ""},
    };
    for (const Case& c : cases) {
        TextString left(c.text);
        left.Left(c.n);
        EXPECT_STREQ(left.data, c.left) << c.text << " " << c.n;
        EXPECT_EQ(left.Length(), static_cast<int>(std::strlen(c.left)));
        TextString right(c.text);
        right.Right(c.n);
        EXPECT_STREQ(right.data, c.right) << c.text << " " << c.n;
    }
}

TEST(TextString, Trim)
{
    const std::pair<const char*, const char*> cases[] = {
        {"  ", "  "}, {" x\t", "x"}, {"", ""}, {"\t a b \t", "a b"}, {"x", "x"}, {"\t\t", "\t\t"}, {"x  ", "x"},
    };
    for (const auto& [text, expected] : cases) {
        TextString s(text);
        s.Trim();
        EXPECT_STREQ(s.data, expected) << "[" << text << "]";
    }
}

TEST(TextString, Split)
{
    struct Case {
        const char* text;
        char separator;
        int trim;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"GET  x", ' ', 0, {"GET", "", "x"}},
        {"GET x ", ' ', 0, {"GET", "x"}},
        {"", ' ', 0, {}},
        {" a", ' ', 0, {"", "a"}},
        {"a , b,,c", ',', 1, {"a", "b", "", "c"}},
        {"a , b", ',', 0, {"a ", " b"}},
        {"one", ',', 0, {"one"}},
    };
    for (const Case& c : cases) {
        TextString s(c.text);
        PtrArray out(5);
        EXPECT_EQ(s.Split(c.separator, out, c.trim), static_cast<int>(c.tokens.size()));
        EXPECT_EQ(Texts(out), c.tokens) << "[" << c.text << "]";
        out.DeleteAll();
    }
    // Tokens are appended to what the array already holds.
    PtrArray out(5);
    TextString first("a b");
    TextString second("c");
    first.Split(' ', out, 0);
    EXPECT_EQ(second.Split(' ', out, 0), 3);
    EXPECT_EQ(Texts(out), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PtrArray, GrowthRule)
{
    PtrArray array(5);
    std::vector<std::pair<int, int>> growths;  // (element number, new capacity)
    int capacity = array.capacity;
    for (int i = 1; i <= 28; ++i) {
        EXPECT_EQ(array.Add(std::malloc(1)), i - 1);
        if (array.capacity != capacity) {
            capacity = array.capacity;
            growths.emplace_back(i, capacity);
        }
        if (i == 16) {
            EXPECT_EQ(array.growBy, 6);
        }
    }
    EXPECT_EQ(growths, (std::vector<std::pair<int, int>>{{1, 5}, {6, 10}, {11, 15}, {16, 21}, {22, 27}, {28, 34}}));
    for (int i = array.count; i < array.capacity; ++i) {
        EXPECT_EQ(array.items[i], nullptr);
    }
}

struct Counted {
    static int alive;
    Counted() { ++alive; }
    virtual ~Counted() { --alive; }
};
int Counted::alive = 0;

struct BigCounted : Counted {
    std::string payload = std::string(100, 'x');  // released only through the virtual destructor
};

TEST(PtrArray, OwnsAndReleasesElements)
{
    Counted::alive = 0;
    {
        PtrArray array(5);
        Counted* elements[4];
        for (Counted*& e : elements) {
            e = new BigCounted();
            array.Add(e);
        }
        array.Add(nullptr);
        EXPECT_EQ(Counted::alive, 4);

        array.RemoveAt(1);
        EXPECT_EQ(Counted::alive, 3);
        ASSERT_EQ(array.count, 4);
        EXPECT_EQ(array.items[0], elements[0]);
        EXPECT_EQ(array.items[1], elements[2]);
        EXPECT_EQ(array.items[2], elements[3]);
        EXPECT_EQ(array.items[3], nullptr);
        EXPECT_EQ(array.items[4], nullptr);  // the freed last slot

        array.RemoveAt(3);  // a null element
        array.RemoveAt(7);  // out of range: nothing
        EXPECT_EQ(array.count, 3);

        int growBy = array.growBy;
        array.DeleteAll();
        EXPECT_EQ(Counted::alive, 0);
        EXPECT_EQ(array.items, nullptr);
        EXPECT_EQ(array.count, 0);
        EXPECT_EQ(array.capacity, 0);
        EXPECT_EQ(array.growBy, growBy);

        array.Add(new Counted());
        array.Add(new Counted());
    }
    EXPECT_EQ(Counted::alive, 0);  // the destructor releases what is left
}

TEST(PtrArray, FreeAllReleasesPlainBlocks)
{
    PtrArray array(2);
    for (int i = 0; i < 7; ++i) {
        array.Add(std::malloc(32));
    }
    array.FreeAll();
    EXPECT_EQ(array.count, 0);
    EXPECT_EQ(array.items, nullptr);
}

int AddNumber(SortedPtrMap& map, unsigned number)
{
    return map.Insert(new unsigned(number), new char(0));
}

std::vector<unsigned> Keys(const SortedPtrMap& map)
{
    std::vector<unsigned> out;
    for (int i = 0; i < map.keys.count; ++i) {
        out.push_back(*static_cast<unsigned*>(map.keys.items[i]));
    }
    return out;
}

TEST(SortedPtrMap, SortsOnFirstLookUp)
{
    SortedPtrMap map(1024);
    EXPECT_EQ(AddNumber(map, 7), 0);
    EXPECT_EQ(AddNumber(map, 3), 1);
    EXPECT_EQ(AddNumber(map, 5), 2);
    EXPECT_EQ(map.sorted, 0);
    void* valueOf3 = map.values.items[1];

    unsigned three = 3;
    EXPECT_EQ(map.Find(&three), valueOf3);
    EXPECT_EQ(map.sorted, 1);
    EXPECT_EQ(Keys(map), (std::vector<unsigned>{3, 5, 7}));
    for (unsigned n : {3u, 5u, 7u}) {
        EXPECT_NE(map.Find(&n), nullptr) << n;
    }
    for (unsigned n : {0u, 4u, 8u, 0xFFFFFFFFu}) {
        EXPECT_EQ(map.Find(&n), nullptr) << n;
    }
    EXPECT_EQ(AddNumber(map, 1), 3);
    EXPECT_EQ(map.sorted, 0);
}

TEST(SortedPtrMap, ComparesAsUnsigned)
{
    SortedPtrMap map(4);
    for (unsigned n : {0x80000000u, 1u, 0xFFFFFFFEu, 0x7FFFFFFFu}) {
        AddNumber(map, n);
    }
    unsigned big = 0xFFFFFFFEu;
    EXPECT_NE(map.Find(&big), nullptr);
    EXPECT_EQ(Keys(map), (std::vector<unsigned>{1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu}));
}

TEST(SortedPtrMap, RemoveStopsAtFirstMissingNumber)
{
    SortedPtrMap map(5);
    for (unsigned n : {4u, 2u, 9u, 5u}) {
        AddNumber(map, n);
    }
    const unsigned numbers[] = {2, 6, 9};
    EXPECT_EQ(map.Remove(numbers, 3), 1);
    EXPECT_EQ(Keys(map), (std::vector<unsigned>{4, 5, 9}));
    EXPECT_EQ(map.values.count, 3);
    const unsigned rest[] = {9, 4, 5};
    EXPECT_EQ(map.Remove(rest, 3), 3);
    EXPECT_EQ(map.keys.count, 0);
    EXPECT_EQ(map.Remove(rest, 0), 0);
}

TEST(SortedPtrMap, ManyShuffledAndOrderedNumbers)
{
    std::vector<unsigned> numbers;
    for (unsigned n = 1; n <= 5000; ++n) {
        numbers.push_back(n * 7);
    }
    std::mt19937 random(12345);
    std::shuffle(numbers.begin(), numbers.end(), random);
    SortedPtrMap map(1024);
    for (unsigned n : numbers) {
        AddNumber(map, n);
    }
    for (unsigned n = 1; n <= 5000; ++n) {
        unsigned present = n * 7;
        unsigned absent = n * 7 + 1;
        ASSERT_NE(map.Find(&present), nullptr) << present;
        ASSERT_EQ(map.Find(&absent), nullptr) << absent;
    }
    // Already ordered and all-equal input must not take quadratic depth or loop.
    SortedPtrMap ordered(1024);
    for (unsigned n = 0; n < 20000; ++n) {
        AddNumber(ordered, n);
    }
    unsigned last = 19999;
    EXPECT_NE(ordered.Find(&last), nullptr);
    SortedPtrMap equal(16);
    for (int i = 0; i < 1000; ++i) {
        AddNumber(equal, 42);
    }
    unsigned answer = 42;
    EXPECT_NE(equal.Find(&answer), nullptr);
}

// A number appended above the last keeps a sorted map sorted: no look-up
// sorts again while numbers rise, as session numbers do.
TEST(SortedPtrMap, RisingNumbersKeepItSorted)
{
    SortedPtrMap map(8);
    unsigned probe = 1;
    EXPECT_EQ(map.Find(&probe), nullptr);
    EXPECT_EQ(map.sorted, 1);
    for (unsigned n : {1u, 2u, 2u, 9u}) {
        AddNumber(map, n);
        EXPECT_EQ(map.sorted, 1) << n;
    }
    AddNumber(map, 4);
    EXPECT_EQ(map.sorted, 0);
    unsigned four = 4;
    EXPECT_NE(map.Find(&four), nullptr);
    EXPECT_EQ(Keys(map), (std::vector<unsigned>{1, 2, 2, 4, 9}));
}

TEST(SortedPtrMap, KeepSortedInsertsInOrder)
{
    SortedPtrMap map(5);
    AddNumber(map, 8);
    AddNumber(map, 2);  // unsorted so far: the next ordered insert sorts first
    map.keepSorted = 1;
    EXPECT_EQ(AddNumber(map, 5), 1);
    EXPECT_EQ(AddNumber(map, 1), 0);
    EXPECT_EQ(AddNumber(map, 9), 4);
    EXPECT_EQ(AddNumber(map, 5), 3);  // one past the last key not greater
    EXPECT_EQ(Keys(map), (std::vector<unsigned>{1, 2, 5, 5, 8, 9}));
    EXPECT_EQ(map.sorted, 1);
}

}  // namespace
