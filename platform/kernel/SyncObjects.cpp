// Events, mutexes and semaphores, CloseHandle and the two waits, on top of
// the handle table and wait engine of KernelObjects.
#include <algorithm>
#include <cstring>

#include "platform/kernel/KernelObjects.h"

namespace win32 {

using kernel::Kind;
using kernel::ObjectPtr;

namespace {

// Opens a live named object of the same kind, or makes a new one with
// setUp applied (before it is shared). Null on a name held by another kind
// of object.
template <typename SetUp> HANDLE CreateObject(Kind kind, LPCSTR name, SetUp setUp)
{
    const bool named = name != nullptr && name[0] != '\0';
    if (!named) {
        auto object = std::make_shared<kernel::Object>(kind);
        setUp(*object);
        HANDLE handle = kernel::InsertHandle(std::move(object));
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    kernel::Kernel& k = kernel::TheKernel();
    std::lock_guard<std::mutex> guard(k.namesLock);
    auto it = k.names.find(name);
    if (it != k.names.end()) {
        if (ObjectPtr existing = it->second.lock()) {
            if (existing->kind != kind) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            HANDLE handle = kernel::InsertHandle(std::move(existing));
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
        k.names.erase(it);
    }
    auto object = std::make_shared<kernel::Object>(kind);
    setUp(*object);
    object->name = name;
    k.names[name] = object;
    HANDLE handle = kernel::InsertHandle(std::move(object));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Runs change(object, wakes) with the object's lock held when the handle has
// the kind; FALSE with ERROR_INVALID_HANDLE otherwise. The waiters the change
// told are woken once the lock is free.
template <typename Change> BOOL ChangeObject(HANDLE handle, Kind kind, Change change)
{
    ObjectPtr object = kernel::FindHandle(handle);
    if (!object || object->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    kernel::Wakes wakes;
    std::lock_guard<std::mutex> guard(object->lock);
    return change(*object, wakes);
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    return CreateObject(Kind::Event, name, [&](kernel::Object& event) {
        event.manualReset = manualReset != FALSE;
        event.signalled = initialState != FALSE;
    });
}

BOOL SetEvent(HANDLE event)
{
    return ChangeObject(event, Kind::Event, [](kernel::Object& object, kernel::Wakes& wakes) {
        object.signalled = true;
        kernel::Dispatch(object, wakes);
        return TRUE;
    });
}

BOOL ResetEvent(HANDLE event)
{
    return ChangeObject(event, Kind::Event, [](kernel::Object& object, kernel::Wakes&) {
        object.signalled = false;
        return TRUE;
    });
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name)
{
    const kernel::Taker self = kernel::CurrentTaker();
    return CreateObject(Kind::Mutex, name, [&](kernel::Object& mutex) {
        if (initialOwner)
            kernel::StartOwning(mutex, self);
    });
}

BOOL ReleaseMutex(HANDLE mutex)
{
    const kernel::Taker self = kernel::CurrentTaker();
    ObjectPtr hold;  // the last reference may go here; drop it after the lock
    return ChangeObject(mutex, Kind::Mutex, [&](kernel::Object& object, kernel::Wakes& wakes) {
        if (object.owner != self.threadId || object.recursion <= 0) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        if (--object.recursion == 0) {
            hold = kernel::EndOwning(object, *self.owned);
            kernel::Dispatch(object, wakes);
        }
        return TRUE;
    });
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateObject(Kind::Semaphore, name, [&](kernel::Object& semaphore) {
        semaphore.count = initialCount;
        semaphore.maximum = maximumCount;
    });
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount)
{
    return ChangeObject(semaphore, Kind::Semaphore, [&](kernel::Object& object, kernel::Wakes& wakes) {
        if (releaseCount <= 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (releaseCount > object.maximum - object.count) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
        if (previousCount != nullptr)
            *previousCount = object.count;
        object.count += releaseCount;
        kernel::Dispatch(object, wakes);
        return TRUE;
    });
}

BOOL CloseHandle(HANDLE object)
{
    if (object == GetCurrentProcess() || object == GetCurrentThread())
        return TRUE;
    // The object may end with the handle; it ends outside the table's lock.
    if (!kernel::RemoveHandle(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    const ObjectPtr found = kernel::FindHandle(object);
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    kernel::Object* const objects[1] = {found.get()};
    return kernel::Wait(objects, 1, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::array<ObjectPtr, MAXIMUM_WAIT_OBJECTS> found;
    std::array<kernel::Object*, MAXIMUM_WAIT_OBJECTS> raw;
    for (DWORD i = 0; i < count; ++i) {
        found[i] = kernel::FindHandle(objects[i]);
        if (!found[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        raw[i] = found[i].get();
    }
    if (waitAll) {
        // Taking one object twice in one step is not defined; refuse it.
        for (DWORD i = 0; i < count; ++i) {
            if (std::find(raw.begin() + i + 1, raw.begin() + count, raw[i]) != raw.begin() + count) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
    }
    return kernel::Wait(raw.data(), count, waitAll != FALSE, milliseconds);
}

}  // namespace win32
