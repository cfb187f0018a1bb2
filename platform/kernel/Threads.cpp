// Threads started through _beginthreadex, thread and process identity, and
// the per-thread last error. A thread object is signalled when its function
// has returned and the mutexes it still held have been abandoned, so a
// thread that waited for it sees those mutexes abandoned at once.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/kernel/KernelObjects.h"

namespace win32 {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

struct StartRecord {
    kernel::ObjectPtr thread;
    THREAD_START start;
    void* argument;
    DWORD id;
};

void* ThreadEntry(void* raw) {
    std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(raw));
    kernel::AdoptThreadId(record->id);
    const unsigned code = record->start(record->argument);
    kernel::Kernel& k = kernel::TheKernel();
    std::lock_guard<std::mutex> guard(k.lock);
    kernel::AbandonMutexes(k, record->id);
    record->thread->exitCode = code;
    record->thread->signalled = true;
    kernel::Dispatch(k, *record->thread);
    // The record (and its reference to the object) ends after the lock.
    return nullptr;
}

}  // namespace

// Sanitizer builds use several times the stack of a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kDefaultStackSize = 4u << 20;
#else
constexpr std::size_t kDefaultStackSize = 1u << 20;
#endif

std::uintptr_t _beginthreadex(void*, unsigned stackSize, THREAD_START start, void* argument, unsigned initFlags,
                              unsigned* threadId) {
    if (start == nullptr || (initFlags & ~CREATE_SUSPENDED) != 0) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((initFlags & CREATE_SUSPENDED) != 0) {
        errno = EINVAL;
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    auto thread = std::make_shared<kernel::Object>(kernel::Kind::Thread);
    const DWORD id = kernel::NewThreadId();
    auto record = std::make_unique<StartRecord>(StartRecord{thread, start, argument, id});

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        errno = EAGAIN;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // As with the Windows runtime, a size is a wish for more than the
    // default, never less: a thread always has at least the default stack.
    // The default is Windows' own 1 MiB rather than glibc's 8 MiB: the proxy
    // starts two threads per request, and glibc caches only a few 8 MiB
    // stacks, so most starts mapped and unmapped a stack (TLB shootdowns).
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    const auto unit = static_cast<std::size_t>(page);
    const std::size_t wanted = std::max<std::size_t>(stackSize, kDefaultStackSize);
    pthread_attr_setstacksize(&attributes, (wanted + unit - 1) / unit * unit);

    HANDLE handle = nullptr;
    {
        kernel::Kernel& k = kernel::TheKernel();
        std::lock_guard<std::mutex> guard(k.lock);
        handle = kernel::InsertHandle(k, thread);
    }
    // The id is in place before the thread can read it through its argument.
    if (threadId != nullptr) *threadId = id;

    pthread_t native;
    const int rc = pthread_create(&native, &attributes, ThreadEntry, record.get());
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        CloseHandle(handle);
        if (threadId != nullptr) *threadId = 0;
        errno = rc;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    record.release();  // the thread owns it now
    return reinterpret_cast<std::uintptr_t>(handle);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (thread == GetCurrentThread()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    kernel::Kernel& k = kernel::TheKernel();
    std::lock_guard<std::mutex> guard(k.lock);
    kernel::ObjectPtr object = kernel::FindHandle(k, thread);
    if (!object || object->kind != kernel::Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = object->signalled ? object->exitCode : STILL_ACTIVE;
    return TRUE;
}

HANDLE GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

HANDLE GetCurrentThread() {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

DWORD GetCurrentThreadId() {
    return kernel::CurrentThreadId();
}

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD error) {
    lastError = error;
}

}  // namespace win32
