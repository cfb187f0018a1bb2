// Inside the kernel part of the layer: the stacks of the threads started
// with the default stack size. glibc maps each new thread's stack and then
// marks its guard page, two changes to the process's memory map that every
// thread start of a burst queues for; it keeps only 40 MiB of ended threads'
// stacks. Here stacks come in slabs, one mapping each, with their guard
// pages marked when the slab is mapped, and an ended thread's stack is taken
// again by a later thread. Not part of the layer's interface.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace win32::kernel {

class StackPool {
public:
    // Built on first use and never destroyed: threads on its stacks may
    // still run while the process runs its static destructors.
    static StackPool& Instance();

    // The usable stack size of every stack in the pool.
    std::size_t Size() const { return size_; }
    // The lowest address of a free stack of Size() bytes, with a guard page
    // below it; null when none could be mapped.
    void* Take();
    // Gives back a stack that no thread was started on.
    void Give(void* stack);
    // The last call of a joinable thread that runs on one of the pool's
    // stacks: its stack is free once the thread has ended, and is taken
    // again only then. Does nothing on any other thread.
    void Leave();

    struct Counts {
        std::size_t mapped = 0;  // stacks handed out from the slabs so far
        std::size_t residentBytes = 0;  // of all the slabs' pages, as the system counts them
    };
    Counts CountsForTesting();
    // At the process's exit: joins the threads that have left, and a thread
    // that leaves from then on detaches itself instead. Its stack is not
    // taken again, but every ended thread is joined or detached.
    void JoinLeavers();

private:
    StackPool();
    struct Slab {
        char* base;
        std::size_t used;  // slots handed out so far
    };
    struct Leaver {
        pthread_t thread;
        void* stack;
    };
    // Moves the stacks of the leavers that have ended to the free stacks.
    void ReapLocked();
    bool AddSlabLocked();
    char* Slot(const Slab& slab, std::size_t i) const;

    const std::size_t page_;
    const std::size_t size_;
    std::mutex lock_;
    std::vector<Slab> slabs_;
    // Every list below is reserved for all mapped stacks, so moving a stack
    // between them never allocates.
    std::vector<void*> warm_;  // free, pages still resident; the latest last
    std::vector<void*> cold_;  // free, pages given back
    std::vector<Leaver> leaving_;
    bool exiting_ = false;
};

}  // namespace win32::kernel
