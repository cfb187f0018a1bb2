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
// setUp applied. Null on a name held by another kind of object.
template <typename SetUp>
HANDLE CreateObject(Kind kind, LPCSTR name, SetUp setUp) {
    kernel::Kernel& k = kernel::TheKernel();
    std::lock_guard<std::mutex> guard(k.lock);
    const bool named = name != nullptr && name[0] != '\0';
    if (named) {
        auto it = k.names.find(name);
        if (it != k.names.end()) {
            if (ObjectPtr existing = it->second.lock()) {
                if (existing->kind != kind) {
                    SetLastError(ERROR_INVALID_HANDLE);
                    return nullptr;
                }
                HANDLE handle = kernel::InsertHandle(k, existing);
                SetLastError(ERROR_ALREADY_EXISTS);
                return handle;
            }
            k.names.erase(it);
        }
    }
    auto object = std::make_shared<kernel::Object>(kind);
    setUp(k, object);
    if (named) {
        object->name = name;
        k.names[name] = object;
    }
    HANDLE handle = kernel::InsertHandle(k, object);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Runs change on the object of the handle when it has the kind; FALSE with
// ERROR_INVALID_HANDLE otherwise.
template <typename Change>
BOOL ChangeObject(HANDLE handle, Kind kind, Change change) {
    kernel::Kernel& k = kernel::TheKernel();
    std::lock_guard<std::mutex> guard(k.lock);
    ObjectPtr object = kernel::FindHandle(k, handle);
    if (!object || object->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return change(k, *object);
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    return CreateObject(Kind::Event, name, [&](kernel::Kernel&, const ObjectPtr& event) {
        event->manualReset = manualReset != FALSE;
        event->signalled = initialState != FALSE;
    });
}

BOOL SetEvent(HANDLE event) {
    return ChangeObject(event, Kind::Event, [](kernel::Kernel& k, kernel::Object& object) {
        object.signalled = true;
        kernel::Dispatch(k, object);
        return TRUE;
    });
}

BOOL ResetEvent(HANDLE event) {
    return ChangeObject(event, Kind::Event, [](kernel::Kernel&, kernel::Object& object) {
        object.signalled = false;
        return TRUE;
    });
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    const DWORD self = kernel::CurrentThreadId();
    return CreateObject(Kind::Mutex, name, [&](kernel::Kernel& k, const ObjectPtr& mutex) {
        if (initialOwner) {
            mutex->owner = self;
            mutex->recursion = 1;
            k.ownedMutexes[self].push_back(mutex);
        }
    });
}

BOOL ReleaseMutex(HANDLE mutex) {
    const DWORD self = kernel::CurrentThreadId();
    return ChangeObject(mutex, Kind::Mutex, [&](kernel::Kernel& k, kernel::Object& object) {
        if (object.owner != self || object.recursion <= 0) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        if (--object.recursion == 0) {
            object.owner = 0;
            auto& owned = k.ownedMutexes[self];
            owned.erase(std::find_if(owned.begin(), owned.end(),
                                     [&](const ObjectPtr& o) { return o.get() == &object; }));
            if (owned.empty()) k.ownedMutexes.erase(self);
            kernel::Dispatch(k, object);
        }
        return TRUE;
    });
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateObject(Kind::Semaphore, name, [&](kernel::Kernel&, const ObjectPtr& semaphore) {
        semaphore->count = initialCount;
        semaphore->maximum = maximumCount;
    });
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
    return ChangeObject(semaphore, Kind::Semaphore, [&](kernel::Kernel& k, kernel::Object& object) {
        if (releaseCount <= 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (releaseCount > object.maximum - object.count) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
        if (previousCount != nullptr) *previousCount = object.count;
        object.count += releaseCount;
        kernel::Dispatch(k, object);
        return TRUE;
    });
}

BOOL CloseHandle(HANDLE object) {
    if (object == GetCurrentProcess() || object == GetCurrentThread()) return TRUE;
    kernel::Kernel& k = kernel::TheKernel();
    ObjectPtr released;  // the object may end here; let it end outside the lock
    {
        std::lock_guard<std::mutex> guard(k.lock);
        auto it = k.handles.find(reinterpret_cast<std::uintptr_t>(object));
        if (it == k.handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        released = std::move(it->second);
        k.handles.erase(it);
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<ObjectPtr> found;
    found.reserve(count);
    {
        kernel::Kernel& k = kernel::TheKernel();
        std::lock_guard<std::mutex> guard(k.lock);
        for (DWORD i = 0; i < count; ++i) {
            ObjectPtr object = kernel::FindHandle(k, objects[i]);
            if (!object) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            found.push_back(std::move(object));
        }
    }
    if (waitAll) {
        // Taking one object twice in one step is not defined; refuse it.
        for (DWORD i = 0; i < count; ++i) {
            for (DWORD j = i + 1; j < count; ++j) {
                if (found[i] == found[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    return kernel::Wait(std::move(found), waitAll != FALSE, milliseconds);
}

}  // namespace win32
