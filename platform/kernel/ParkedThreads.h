// Inside the kernel part of the layer: threads that have finished a routine
// wait here for the next one. A thread is taken off the list only by itself
// (when its idle time has run out) or by someone who then tells it what to
// do, a routine or the end, so it never leaves while someone might still
// speak to it. Not part of the layer's interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/KernelObjects.h"

namespace win32::kernel {

// What _beginthreadex gives the thread that runs the routine.
struct StartRecord {
    ObjectPtr thread;
    THREAD_START start = nullptr;
    void* argument = nullptr;
    DWORD id = 0;
    std::size_t stackSize = 0;  // of a thread started for this record
    // The parking lot was empty when this routine was given out: its thread
    // starts one spare thread into the lot before the routine (see Threads.cpp).
    bool startSpare = false;
};

// A thread between two routines; shared by the thread and whoever is
// telling it what to do next, so it outlives a word told after its lock.
struct ParkedThread {
    explicit ParkedThread(std::size_t stack) : stackSize(stack) { }
    const std::size_t stackSize;
    std::mutex lock;
    std::unique_ptr<StartRecord> next;  // guarded by lock
    bool end = false;  // guarded by lock
    // Raised with lock held when next or end is set; the thread sleeps on it
    // (a condition variable's wait would leave the lock marked as contended,
    // and so cost a wake-up call at every hand-over).
    std::atomic<std::uint32_t> told{0};
};

class ParkedThreads {
public:
    // Built on first use and never destroyed: parked threads may still wait
    // here while the process runs its static destructors.
    static ParkedThreads& Instance();

    // Gives the record to a parked thread with at least stackSize of stack;
    // false, with the record left in place, when there is none. The record's
    // startSpare says whether that took the last parked thread.
    bool HandOver(std::unique_ptr<StartRecord>& record, std::size_t stackSize);
    // Puts the calling thread on the list; false when the list is full and
    // the thread should end.
    bool Park(const std::shared_ptr<ParkedThread>& self);
    // As Park, for a spare that has run no routine yet: it goes last in line,
    // behind the threads whose stacks are warm.
    bool ParkSpare(const std::shared_ptr<ParkedThread>& self);
    // Whether a spare would find room on the list.
    bool HasRoom();
    // The next routine for a parked thread; null when it should end (idle
    // too long, or told to).
    std::unique_ptr<StartRecord> AwaitNext(ParkedThread& self);

    std::size_t Count();
    // New limits for threads that park from now on; the parked ones end.
    void SetLimits(std::size_t maxParked, DWORD idleMs);

private:
    ParkedThreads();
    DWORD IdleMs();
    // Gives thread its next routine, or with none tells it to end, and wakes it.
    static void Tell(ParkedThread& thread, std::unique_ptr<StartRecord> record);
    // Sleeps until the thread is told (true) or the deadline passes (false).
    static bool SleepUntilTold(ParkedThread& self, const std::chrono::steady_clock::time_point* deadline);

    std::mutex lock_;
    std::vector<std::shared_ptr<ParkedThread>> parked_;
    std::size_t maxParked_;
    DWORD idleMs_;
};

}  // namespace win32::kernel
