// The handle table and the wait engine (see KernelObjects.h).
#include "platform/kernel/KernelObjects.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>
#include <thread>

namespace win32::kernel {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex word is 32 bits");

std::uint32_t* FutexWord(std::atomic<std::uint32_t>& word)
{
    return reinterpret_cast<std::uint32_t*>(&word);
}

// Handle values start well above small integers and step by 4, and the
// counter never goes back, so a stale or made-up value finds nothing.
constexpr std::uintptr_t HandleBase = 0x10000;

std::atomic<DWORD> threadIdCounter{0};

// Plain data, valid for the whole life of the thread (also while the main
// thread runs static destructors); the exit hook is separate.
constinit thread_local DWORD currentId = 0;
constinit thread_local OwnedMutexes currentOwned;

// A thread that ends while holding mutexes abandons them.
struct ThreadExitHook {
    ThreadExitHook() = default;
    ThreadExitHook(const ThreadExitHook&) = delete;
    ThreadExitHook& operator=(const ThreadExitHook&) = delete;
    ~ThreadExitHook() { AbandonMutexes(currentOwned); }
};

void SetCurrentId(DWORD id)
{
    currentId = id;
    thread_local ThreadExitHook hook;
    (void)hook;
}

HandleShard& ShardOf(std::uintptr_t value)
{
    return TheKernel().shards[(value >> 2) % HandleShardCount];
}

bool CanTake(const Object& object, DWORD threadId)
{
    switch (object.kind) {
    case Kind::Event:
    case Kind::Thread:
        return object.signalled;
    case Kind::Semaphore:
        return object.count > 0;
    case Kind::Mutex:
        return object.owner == 0 || (object.owner == threadId && object.recursion < 0x7FFFFFFF);
    case Kind::Never:
        return false;
    }
    return false;
}

// Takes an object that CanTake allowed; true when it was an abandoned mutex.
bool Take(Object& object, const Taker& taker)
{
    switch (object.kind) {
    case Kind::Event:
        if (!object.manualReset)
            object.signalled = false;
        return false;
    case Kind::Semaphore:
        --object.count;
        return false;
    case Kind::Mutex:
        if (object.owner == taker.threadId) {
            ++object.recursion;
            return false;
        }
        StartOwning(object, taker);
        if (object.abandoned) {
            object.abandoned = false;
            return true;
        }
        return false;
    case Kind::Thread:
    case Kind::Never:
        return false;
    }
    return false;
}

DWORD Outcome(bool abandoned, std::size_t index)
{
    return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(index);
}

std::size_t IndexOf(const Waiter& waiter, const Object& object)
{
    std::size_t i = 0;
    while (i < waiter.count && waiter.objects[i] != &object)
        ++i;
    return i;
}

void RemoveFrom(Object& object, const Waiter& waiter)
{
    auto& list = object.waiters;
    list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
}

// Takes the waiter off the lists of the first `registered` objects.
void Unregister(Waiter& waiter, std::size_t registered)
{
    for (std::size_t i = 0; i < registered; ++i) {
        Object& object = *waiter.objects[i];
        if (object.kind == Kind::Never)
            continue;
        // Also the object it was taken off: its dispatcher may still be
        // telling this waiter, which must outlive that.
        std::lock_guard<std::mutex> guard(object.lock);
        if (&object != waiter.removedFrom)
            RemoveFrom(object, waiter);
    }
}

// Takes the first object that can be taken, in index order, without
// registering anywhere.
bool TakeAnyNow(Waiter& waiter)
{
    for (std::size_t i = 0; i < waiter.count; ++i) {
        Object& object = *waiter.objects[i];
        if (object.kind == Kind::Never)
            continue;
        std::lock_guard<std::mutex> guard(object.lock);
        if (CanTake(object, waiter.taker.threadId)) {
            waiter.result = Outcome(Take(object, waiter.taker), i);
            return true;
        }
    }
    return false;
}

// Registers with each object in turn, taking one on the way if it can be
// taken. Returns how many objects were gone through; `unregistered` is set
// when a list had no room for the waiter (then it is on none).
std::size_t TakeAnyOrRegister(Waiter& waiter, bool& unregistered)
{
    for (std::size_t i = 0; i < waiter.count; ++i) {
        Object& object = *waiter.objects[i];
        if (object.kind == Kind::Never)
            continue;  // never signalled: nothing will look for the waiter there
        std::unique_lock<std::mutex> guard(object.lock);
        if (CanTake(object, waiter.taker.threadId)) {
            std::lock_guard<std::mutex> self(waiter.lock);
            if (!waiter.done) {  // else an object it is registered with was handed to it
                waiter.result = Outcome(Take(object, waiter.taker), i);
                waiter.done = true;
            }
            return i;
        }
        try {
            object.waiters.push_back(&waiter);
        } catch (const std::bad_alloc&) {
            guard.unlock();
            Unregister(waiter, i);
            unregistered = true;
            return 0;
        }
    }
    return waiter.count;
}

enum class AllStep { Try, TryOrRegister, TryRegistered };

// A wait for all: with every object's lock held (in address order), takes
// them all when all can be taken. Otherwise registers with each object when
// asked to.
bool TakeAll(Waiter& waiter, AllStep step)
{
    std::array<Object*, MAXIMUM_WAIT_OBJECTS> order;
    std::copy(waiter.objects, waiter.objects + waiter.count, order.begin());
    Object** const end = order.begin() + waiter.count;
    if (std::any_of(order.begin(), end, [](const Object* o) { return o->kind == Kind::Never; }))
        return false;
    std::sort(order.begin(), end);
    for (Object** o = order.begin(); o != end; ++o)
        (*o)->lock.lock();

    const bool all =
        std::all_of(order.begin(), end, [&](const Object* o) { return CanTake(*o, waiter.taker.threadId); });
    if (all) {
        std::lock_guard<std::mutex> self(waiter.lock);
        DWORD result = WAIT_OBJECT_0;
        for (std::size_t i = 0; i < waiter.count; ++i) {
            if (Take(*waiter.objects[i], waiter.taker) && result == WAIT_OBJECT_0)
                result = Outcome(true, i);
        }
        waiter.result = result;
        waiter.done = true;
        if (step == AllStep::TryRegistered) {
            for (Object** o = order.begin(); o != end; ++o)
                RemoveFrom(**o, waiter);
        }
    } else if (step == AllStep::TryOrRegister) {
        for (Object** o = order.begin(); o != end; ++o) {
            try {
                (*o)->waiters.push_back(&waiter);
            } catch (const std::bad_alloc&) {
                for (Object** r = order.begin(); r != o; ++r)
                    RemoveFrom(**r, waiter);
                waiter.unregistered = true;
                break;
            }
        }
    }

    for (Object** o = end; o != order.begin(); --o)
        (*(o - 1))->lock.unlock();
    return all;
}

// Sleeps until the waiter is satisfied or the time is up; true when satisfied.
bool SleepUntilSatisfied(Waiter& waiter, DWORD milliseconds, std::chrono::steady_clock::time_point deadline)
{
    const bool timed = milliseconds != INFINITE;
    std::unique_lock<std::mutex> guard(waiter.lock);
    for (;;) {
        if (waiter.done)
            return true;
        if (waiter.retry) {
            waiter.retry = false;
            waiter.told.store(0, std::memory_order_relaxed);
            guard.unlock();
            TakeAll(waiter, AllStep::TryRegistered);
            guard.lock();
            continue;
        }
        if (timed && std::chrono::steady_clock::now() >= deadline) {
            waiter.cancelled = true;
            return false;
        }
        guard.unlock();
        FutexSleep(waiter.told, timed ? &deadline : nullptr);
        guard.lock();
    }
}

// A wait that found no room on the objects' lists looks at them again every
// millisecond instead: a wait never fails for want of memory, and an owner
// that waits for its thread in a destructor cannot be left with a thread
// still running.
DWORD PollUntilSatisfied(Waiter& waiter, DWORD milliseconds, std::chrono::steady_clock::time_point start)
{
    for (;;) {
        if (waiter.waitAll ? TakeAll(waiter, AllStep::Try) : TakeAnyNow(waiter))
            return waiter.result;
        if (milliseconds != INFINITE &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(milliseconds))
            return WAIT_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

Kernel& TheKernel()
{
    static Kernel* const kernel = new Kernel;
    return *kernel;
}

void FutexSleep(std::atomic<std::uint32_t>& word, const std::chrono::steady_clock::time_point* deadline)
{
    timespec until{};
    if (deadline != nullptr) {
        const auto since = deadline->time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        until.tv_sec = static_cast<time_t>(seconds.count());
        until.tv_nsec =
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    }
    // The bitset form takes an absolute time on CLOCK_MONOTONIC, the steady clock's.
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_BITSET_PRIVATE, 0u, deadline != nullptr ? &until : nullptr, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void FutexWake(std::atomic<std::uint32_t>* word)
{
    syscall(SYS_futex, FutexWord(*word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

HANDLE InsertHandle(ObjectPtr object)
{
    const std::uintptr_t value = HandleBase + 4 * TheKernel().nextHandle.fetch_add(1, std::memory_order_relaxed);
    HandleShard& shard = ShardOf(value);
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

ObjectPtr FindHandle(HANDLE handle)
{
    if (handle == GetCurrentProcess() || handle == GetCurrentThread())
        return TheKernel().never;
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    HandleShard& shard = ShardOf(value);
    std::lock_guard<std::mutex> guard(shard.lock);
    auto it = shard.objects.find(value);
    return it == shard.objects.end() ? nullptr : it->second;
}

ObjectPtr RemoveHandle(HANDLE handle)
{
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    HandleShard& shard = ShardOf(value);
    std::lock_guard<std::mutex> guard(shard.lock);
    auto it = shard.objects.find(value);
    if (it == shard.objects.end())
        return nullptr;
    ObjectPtr object = std::move(it->second);
    shard.objects.erase(it);
    return object;
}

Wakes::~Wakes()
{
    for (std::size_t i = 0; i < count_; ++i)
        FutexWake(words_[i]);
}

void Wakes::Add(Waiter& waiter)
{
    if (count_ == words_.size()) {
        // The object's lock, still held, keeps the waiter (see Dispatch).
        FutexWake(&waiter.told);
        return;
    }
    words_[count_++] = &waiter.told;
}

void Dispatch(Object& object, Wakes& wakes)
{
    std::size_t i = 0;
    while (i < object.waiters.size()) {
        Waiter& waiter = *object.waiters[i];
        if (!CanTake(object, waiter.taker.threadId)) {
            if (object.kind != Kind::Mutex)
                break;
            ++i;  // a mutex may still be taken again by its owner
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(waiter.lock);
            if (waiter.done || waiter.cancelled) {
                object.waiters.erase(object.waiters.begin() + static_cast<std::ptrdiff_t>(i));
                continue;  // it is leaving anyway
            }
            if (waiter.waitAll) {
                waiter.retry = true;
                ++i;
            } else {
                waiter.result = Outcome(Take(object, waiter.taker), IndexOf(waiter, object));
                waiter.done = true;
                RemoveFrom(object, waiter);
                waiter.removedFrom = &object;
            }
            waiter.told.store(1, std::memory_order_release);
        }
        wakes.Add(waiter);
    }
}

void StartOwning(Object& mutex, const Taker& taker)
{
    mutex.owner = taker.threadId;
    mutex.recursion = 1;
    mutex.ownerHold = mutex.shared_from_this();
    mutex.ownedPrev = nullptr;
    mutex.ownedNext = taker.owned->first;
    if (mutex.ownedNext != nullptr)
        mutex.ownedNext->ownedPrev = &mutex;
    taker.owned->first = &mutex;
}

ObjectPtr EndOwning(Object& mutex, OwnedMutexes& owned)
{
    mutex.owner = 0;
    mutex.recursion = 0;
    if (mutex.ownedPrev != nullptr)
        mutex.ownedPrev->ownedNext = mutex.ownedNext;
    else
        owned.first = mutex.ownedNext;
    if (mutex.ownedNext != nullptr)
        mutex.ownedNext->ownedPrev = mutex.ownedPrev;
    mutex.ownedPrev = mutex.ownedNext = nullptr;
    return std::move(mutex.ownerHold);
}

void AbandonMutexes(OwnedMutexes& owned)
{
    while (Object* mutex = owned.first) {
        ObjectPtr hold;  // the mutex may end here; let it end after its lock
        Wakes wakes;
        std::lock_guard<std::mutex> guard(mutex->lock);
        hold = EndOwning(*mutex, owned);
        mutex->abandoned = true;
        Dispatch(*mutex, wakes);
    }
}

DWORD Wait(Object* const* objects, std::size_t count, bool waitAll, DWORD milliseconds)
{
    // Only a timed wait reads the clock: polls with 0 are frequent.
    const bool timed = milliseconds != 0 && milliseconds != INFINITE;
    const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    Waiter waiter;
    waiter.taker = CurrentTaker();
    waiter.waitAll = waitAll;
    waiter.count = count;
    waiter.objects = objects;

    if (waitAll ? TakeAll(waiter, AllStep::Try) : TakeAnyNow(waiter))
        return waiter.result;
    if (milliseconds == 0)
        return WAIT_TIMEOUT;
    const auto never = [](const Object* o) { return o->kind == Kind::Never; };
    const bool hopeless =
        waitAll ? std::any_of(objects, objects + count, never) : std::all_of(objects, objects + count, never);
    if (hopeless && milliseconds == INFINITE) {
        // Waiting for the caller itself to end would never return.
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }

    std::size_t registered = count;
    if (waitAll) {
        if (TakeAll(waiter, AllStep::TryOrRegister))
            return waiter.result;
    } else {
        registered = TakeAnyOrRegister(waiter, waiter.unregistered);
    }
    if (waiter.unregistered) {
        // An object may have been handed to it before it left the lists.
        {
            std::lock_guard<std::mutex> self(waiter.lock);
            if (waiter.done)
                return waiter.result;
        }
        return PollUntilSatisfied(waiter, milliseconds, start);
    }
    const bool satisfied = SleepUntilSatisfied(waiter, milliseconds, start + std::chrono::milliseconds(milliseconds));
    if (!(waitAll && satisfied))  // a wait for all left every list when it took its objects
        Unregister(waiter, registered);
    return satisfied ? waiter.result : WAIT_TIMEOUT;
}

DWORD NewThreadId()
{
    return threadIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void AdoptThreadId(DWORD id)
{
    // No exit hook: a thread of the layer abandons its mutexes after each
    // routine itself, and registering the hook allocates, which glibc turns
    // into the end of the process when memory has run out.
    currentId = id;
}

DWORD CurrentThreadId()
{
    if (currentId == 0)
        SetCurrentId(NewThreadId());
    return currentId;
}

Taker CurrentTaker()
{
    return Taker{CurrentThreadId(), &currentOwned};
}

}  // namespace win32::kernel
