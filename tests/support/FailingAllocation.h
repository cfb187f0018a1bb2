// Allocations that fail on purpose, for the tests of what the program does
// when memory runs out. Linking this part replaces the global operator new
// and delete of the test executable (on malloc and free); while a failure
// is armed, operator new throws std::bad_alloc as the standard library does
// when memory has run out. Unarmed it changes nothing.
#pragma once

#include <cstddef>

namespace failing {

// Every allocation on the calling thread fails while this lives.
class OnThisThread {
public:
    OnThisThread();
    ~OnThisThread();
    OnThisThread(const OnThisThread&) = delete;
    OnThisThread& operator=(const OnThisThread&) = delete;

private:
    bool before;
};

// Every allocation of exactly `size` bytes fails on any thread while this
// lives; the count of those that failed is kept.
class OfSize {
public:
    explicit OfSize(std::size_t size);
    ~OfSize();
    OfSize(const OfSize&) = delete;
    OfSize& operator=(const OfSize&) = delete;

    long Failed() const;
};

}  // namespace failing
