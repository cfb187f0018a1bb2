#include "proxy/SessionIdPool.h"

#include <memory>

#include "foundation/ScopedLock.h"

SessionIdPool::SessionIdPool() : used(1024), next(1), capacity(0xFFFFFFFFu)
{
}

// The map frees every number and flag block it holds.
SessionIdPool::~SessionIdPool() = default;

unsigned SessionIdPool::Acquire()
{
    ScopedLock guard(lock);
    unsigned result = 0;
    if (static_cast<unsigned>(used.keys.count) < capacity) {
        // capacity + 1 tries do not fit in 32 bits.
        const unsigned long long tries = static_cast<unsigned long long>(capacity) + 1;
        for (unsigned long long i = 0; i < tries && result == 0; ++i) {
            if (used.Find(&next) == nullptr) {
                // Owned here until the map has taken both.
                std::unique_ptr<unsigned> key(new unsigned(next));
                std::unique_ptr<unsigned char> flag(new unsigned char(0));
                used.Insert(key.get(), flag.get());
                key.release();
                flag.release();
                result = next;
            }
            ++next;
            if (next >= capacity) {
                next = 1;
            }
        }
    }
    return result;
}

void SessionIdPool::Release(unsigned number)
{
    ScopedLock guard(lock);
    used.Remove(&number, 1);
}
