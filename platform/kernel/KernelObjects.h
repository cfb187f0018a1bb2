// Inside the kernel part of the layer: the waitable objects, the handle
// table and the wait engine they share. One process-wide lock guards every
// object's state, the table and the waiter lists; each waiting thread sleeps
// on a condition variable of its own, and a change of state hands the object
// straight to the first waiters that can take it (so an auto-reset event
// wakes exactly one). Not part of the layer's interface.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/Kernel.h"

namespace win32::kernel {

enum class Kind { Event, Mutex, Semaphore, Thread, Never };

struct Waiter;

struct Object {
    explicit Object(Kind k) : kind(k) {}
    const Kind kind;
    std::string name;
    // Event and thread: signalled; thread: exitCode once ended.
    bool signalled = false;
    bool manualReset = false;
    DWORD exitCode = STILL_ACTIVE;
    // Mutex.
    DWORD owner = 0;
    LONG recursion = 0;
    bool abandoned = false;
    // Semaphore.
    LONG count = 0;
    LONG maximum = 0;
    // Waiters in arrival order.
    std::vector<Waiter*> waiters;
};

using ObjectPtr = std::shared_ptr<Object>;

struct Waiter {
    DWORD threadId = 0;
    bool waitAll = false;
    std::vector<ObjectPtr> objects;
    bool done = false;
    DWORD result = WAIT_FAILED;
    std::condition_variable wake;
};

// The process-wide state. Built on first use and never destroyed, so it is
// usable from static constructors and from threads still running at exit.
struct Kernel {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, ObjectPtr> handles;
    std::uintptr_t nextHandle = 1;
    std::unordered_map<std::string, std::weak_ptr<Object>> names;
    std::unordered_map<DWORD, std::vector<ObjectPtr>> ownedMutexes;
    ObjectPtr never = std::make_shared<Object>(Kind::Never);
};

Kernel& TheKernel();

// The calls below expect TheKernel().lock to be held.
HANDLE InsertHandle(Kernel& kernel, ObjectPtr object);
ObjectPtr FindHandle(Kernel& kernel, HANDLE handle);
// Hands the object to waiters that can take it now.
void Dispatch(Kernel& kernel, Object& object);
// Ends the ownership of every mutex the thread holds, marking it abandoned.
void AbandonMutexes(Kernel& kernel, DWORD threadId);

// Runs a whole wait; takes the lock itself.
DWORD Wait(std::vector<ObjectPtr> objects, bool waitAll, DWORD milliseconds);

// Per-thread state of the layer.
DWORD CurrentThreadId();
// Makes the calling thread use the id given by its creator; call first.
void AdoptThreadId(DWORD id);
DWORD NewThreadId();

}  // namespace win32::kernel
