// Inside the kernel part of the layer: the waitable objects, the handle
// table and the wait engine they share. Not part of the layer's interface.
//
// Nothing here is process-wide on the common paths. The handle table is split
// into shards with a lock each; every object has a lock of its own for its
// state and its waiters; each waiting thread sleeps on a word of its own. A
// change of state hands the object straight to the first waiters that can
// take it (so an auto-reset event wakes exactly one), and wakes them only once
// the object's lock is free again: a waiter woken into a held lock would sleep
// once more at once. A wait for all of several objects is only told to try
// again, and then takes the locks of all its objects in address order.
//
// Lock order: a handle shard is never held with another lock; an object's
// lock comes before a waiter's lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/Kernel.h"

namespace win32::kernel {

enum class Kind { Event, Mutex, Semaphore, Thread, Never };

struct Object;
struct Waiter;

// The mutexes a thread owns, linked through the mutexes. Changed only by
// the thread itself, or by a thread that hands it a mutex while it waits
// (under the waiter's lock, which orders the two).
struct OwnedMutexes {
    Object* first = nullptr;
};

// Who takes an object: a thread's id and its owned mutexes.
struct Taker {
    DWORD threadId = 0;
    OwnedMutexes* owned = nullptr;
};

struct Object : std::enable_shared_from_this<Object> {
    explicit Object(Kind k) : kind(k) { }
    const Kind kind;
    // Set before the object is shared, read-only after.
    std::string name;
    bool manualReset = false;
    LONG maximum = 0;

    std::mutex lock;  // guards everything below
    bool signalled = false;  // event and thread
    DWORD exitCode = STILL_ACTIVE;  // thread, once ended
    DWORD owner = 0;  // mutex
    LONG recursion = 0;
    bool abandoned = false;
    LONG count = 0;  // semaphore
    std::vector<Waiter*> waiters;  // in arrival order

    // A mutex while owned keeps itself alive (all its handles may be closed)
    // and sits in its owner's list; the links follow that list's rule.
    std::shared_ptr<Object> ownerHold;
    Object* ownedPrev = nullptr;
    Object* ownedNext = nullptr;
};

using ObjectPtr = std::shared_ptr<Object>;

struct Waiter {
    Taker taker;
    bool waitAll = false;
    std::size_t count = 0;
    Object* const* objects = nullptr;  // kept alive by the caller
    bool unregistered = false;  // a list had no room for it: it polls (its own thread's)

    std::mutex lock;  // guards everything below but `told`
    bool done = false;  // satisfied; result holds the outcome
    bool cancelled = false;  // timed out: nothing may be handed to it now
    bool retry = false;  // wait for all: an object changed, look again
    DWORD result = WAIT_FAILED;
    Object* removedFrom = nullptr;  // the object whose list it was taken off
    // Raised with `lock` held when done or retry is set; the waiter sleeps on
    // it. Whoever raised it wakes the waiter after letting go of every lock.
    std::atomic<std::uint32_t> told{0};
};

// The waiters a change of state told, woken when this goes out of scope: made
// before the object's lock is taken, so that they wake after it is free. A
// waiter may have left before it is woken (it saw `done` on its own); waking
// its word then at most wakes a later wait early, which looks again.
class Wakes {
public:
    Wakes() = default;
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;
    ~Wakes();
    // Wakes at once, under the caller's locks, when there is no room left.
    void Add(Waiter& waiter);

private:
    std::array<std::atomic<std::uint32_t>*, 16> words_{};
    std::size_t count_ = 0;
};

constexpr std::size_t HandleShardCount = 64;

struct alignas(64) HandleShard {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, ObjectPtr> objects;
};

// The process-wide state. Built on first use and never destroyed, so it is
// usable from static constructors and from threads still running at exit.
struct Kernel {
    std::atomic<std::uintptr_t> nextHandle{1};
    std::array<HandleShard, HandleShardCount> shards;
    std::mutex namesLock;
    std::unordered_map<std::string, std::weak_ptr<Object>> names;
    const ObjectPtr never = std::make_shared<Object>(Kind::Never);
};

Kernel& TheKernel();

HANDLE InsertHandle(ObjectPtr object);
// The pseudo-handles find the object that is never signalled.
ObjectPtr FindHandle(HANDLE handle);
ObjectPtr RemoveHandle(HANDLE handle);

// The calls below expect the object's lock to be held.
// Hands the object to waiters that can take it now; wakes tells them.
void Dispatch(Object& object, Wakes& wakes);
// Makes the taker the owner of a free mutex.
void StartOwning(Object& mutex, const Taker& taker);
// Ends an ownership; returns the mutex's hold on itself, to be dropped after
// its lock.
ObjectPtr EndOwning(Object& mutex, OwnedMutexes& owned);

// Ends the ownership of every mutex in the list, marking each abandoned;
// takes the locks itself. Called by the owning thread.
void AbandonMutexes(OwnedMutexes& owned);

// Runs a whole wait on objects the caller keeps alive; takes the locks itself.
DWORD Wait(Object* const* objects, std::size_t count, bool waitAll, DWORD milliseconds);

// A thread's sleep on a word of its own (a futex): FutexSleep returns once
// the word is not 0, the steady clock's deadline has passed (none when
// null), or early for no reason, so the caller looks again. FutexWake wakes
// one sleeper on the word; the word's memory may be gone by then, since the
// wake does not touch it.
void FutexSleep(std::atomic<std::uint32_t>& word, const std::chrono::steady_clock::time_point* deadline);
void FutexWake(std::atomic<std::uint32_t>* word);

// Per-thread state of the layer.
DWORD CurrentThreadId();
Taker CurrentTaker();
// Makes the calling thread use the id given by its creator; call first.
void AdoptThreadId(DWORD id);
DWORD NewThreadId();

// Runs the resets registered with ResetAfterEachThreadUse (ThreadReuse.h).
void RunThreadUseResets();

}  // namespace win32::kernel
