// The handle table and the wait engine (see KernelObjects.h).
#include "platform/kernel/KernelObjects.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace win32::kernel {

namespace {

// Handle values start well above small integers and step by 4, and the
// counter never goes back, so a stale or made-up value finds nothing.
constexpr std::uintptr_t handleBase = 0x10000;

std::atomic<DWORD> threadIdCounter{0};

// The id is plain data, valid for the whole life of the thread (also while
// the main thread runs static destructors); the exit hook is separate.
thread_local DWORD currentId = 0;

// A thread that ends while holding mutexes abandons them.
struct ThreadExitHook {
    ThreadExitHook() = default;
    ThreadExitHook(const ThreadExitHook&) = delete;
    ThreadExitHook& operator=(const ThreadExitHook&) = delete;
    ~ThreadExitHook() {
        Kernel& kernel = TheKernel();
        std::lock_guard<std::mutex> guard(kernel.lock);
        AbandonMutexes(kernel, currentId);
    }
};

void SetCurrentId(DWORD id) {
    currentId = id;
    thread_local ThreadExitHook hook;
    (void)hook;
}

bool CanTake(const Object& object, DWORD threadId) {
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
bool Take(Kernel& kernel, Object& object, DWORD threadId, const ObjectPtr& self) {
    switch (object.kind) {
        case Kind::Event:
            if (!object.manualReset) object.signalled = false;
            return false;
        case Kind::Semaphore:
            --object.count;
            return false;
        case Kind::Mutex:
            if (object.owner == threadId) {
                ++object.recursion;
                return false;
            }
            object.owner = threadId;
            object.recursion = 1;
            kernel.ownedMutexes[threadId].push_back(self);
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

// Satisfies the waiter if it can be satisfied now; registered or not.
bool TrySatisfy(Kernel& kernel, Waiter& waiter) {
    const std::size_t n = waiter.objects.size();
    if (waiter.waitAll) {
        for (const ObjectPtr& object : waiter.objects) {
            if (!CanTake(*object, waiter.threadId)) return false;
        }
        DWORD result = WAIT_OBJECT_0;
        for (std::size_t i = 0; i < n; ++i) {
            if (Take(kernel, *waiter.objects[i], waiter.threadId, waiter.objects[i]) && result == WAIT_OBJECT_0) {
                result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
            }
        }
        waiter.result = result;
    } else {
        std::size_t i = 0;
        while (i < n && !CanTake(*waiter.objects[i], waiter.threadId)) ++i;
        if (i == n) return false;
        const bool abandoned = Take(kernel, *waiter.objects[i], waiter.threadId, waiter.objects[i]);
        waiter.result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
    }
    waiter.done = true;
    return true;
}

void Unregister(Waiter& waiter) {
    for (const ObjectPtr& object : waiter.objects) {
        auto& list = object->waiters;
        list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
    }
}

}  // namespace

Kernel& TheKernel() {
    static Kernel* const kernel = new Kernel;
    return *kernel;
}

HANDLE InsertHandle(Kernel& kernel, ObjectPtr object) {
    const std::uintptr_t value = handleBase + 4 * kernel.nextHandle++;
    kernel.handles.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

ObjectPtr FindHandle(Kernel& kernel, HANDLE handle) {
    if (handle == GetCurrentProcess() || handle == GetCurrentThread()) return kernel.never;
    auto it = kernel.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == kernel.handles.end() ? nullptr : it->second;
}

void Dispatch(Kernel& kernel, Object& object) {
    // Copy: satisfied waiters leave the list while it is walked.
    const std::vector<Waiter*> waiting = object.waiters;
    for (Waiter* waiter : waiting) {
        if (!CanTake(object, waiter->threadId)) {
            if (object.kind != Kind::Mutex) break;
            continue;  // a mutex may still be taken again by its owner
        }
        if (TrySatisfy(kernel, *waiter)) {
            Unregister(*waiter);
            waiter->wake.notify_one();
        }
    }
}

void AbandonMutexes(Kernel& kernel, DWORD threadId) {
    auto it = kernel.ownedMutexes.find(threadId);
    if (it == kernel.ownedMutexes.end()) return;
    std::vector<ObjectPtr> owned = std::move(it->second);
    kernel.ownedMutexes.erase(it);
    for (const ObjectPtr& mutex : owned) {
        if (mutex->owner != threadId) continue;
        mutex->owner = 0;
        mutex->recursion = 0;
        mutex->abandoned = true;
        Dispatch(kernel, *mutex);
    }
}

DWORD Wait(std::vector<ObjectPtr> objects, bool waitAll, DWORD milliseconds) {
    const auto start = std::chrono::steady_clock::now();
    Kernel& kernel = TheKernel();
    Waiter waiter;
    waiter.threadId = CurrentThreadId();
    waiter.waitAll = waitAll;
    waiter.objects = std::move(objects);

    const bool hopeless = waitAll ? std::any_of(waiter.objects.begin(), waiter.objects.end(),
                                                [](const ObjectPtr& o) { return o->kind == Kind::Never; })
                                  : std::all_of(waiter.objects.begin(), waiter.objects.end(),
                                                [](const ObjectPtr& o) { return o->kind == Kind::Never; });

    std::unique_lock<std::mutex> guard(kernel.lock);
    if (TrySatisfy(kernel, waiter)) return waiter.result;
    if (milliseconds == 0) return WAIT_TIMEOUT;
    if (hopeless && milliseconds == INFINITE) {
        // Waiting for the caller itself to end would never return.
        guard.unlock();
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    for (const ObjectPtr& object : waiter.objects) object->waiters.push_back(&waiter);
    if (milliseconds == INFINITE) {
        waiter.wake.wait(guard, [&] { return waiter.done; });
    } else {
        const auto deadline = start + std::chrono::milliseconds(milliseconds);
        if (!waiter.wake.wait_until(guard, deadline, [&] { return waiter.done; })) {
            Unregister(waiter);
            return WAIT_TIMEOUT;
        }
    }
    return waiter.result;
}

DWORD NewThreadId() {
    return threadIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void AdoptThreadId(DWORD id) {
    SetCurrentId(id);
}

DWORD CurrentThreadId() {
    if (currentId == 0) SetCurrentId(NewThreadId());
    return currentId;
}

}  // namespace win32::kernel
