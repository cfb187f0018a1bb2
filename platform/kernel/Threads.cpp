// Threads started through _beginthreadex, thread and process identity, and
// the per-thread last error. A thread object is signalled when its routine
// has returned and the mutexes it still held have been abandoned, so a
// thread that waited for it sees those mutexes abandoned at once.
//
// A system thread runs routines one after another: after a routine it resets
// the layer's per-thread state, parks, and only then signals the routine's
// handle, so a thread started right after that wait finds it parked. Each
// routine still gets its own handle, id and exit code, as on a new thread.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "platform/kernel/ParkedThreads.h"
#include "platform/kernel/StackPool.h"

namespace win32 {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// Runs one routine and leaves the thread as a new one would start; returns
// the routine's exit code.
unsigned RunRoutine(const kernel::StartRecord& record)
{
    kernel::AdoptThreadId(record.id);
    const unsigned code = record.start(record.argument);
    kernel::RunThreadUseResets();
    lastError = ERROR_SUCCESS;
    errno = 0;
    kernel::AbandonMutexes(*kernel::CurrentTaker().owned);
    return code;
}

void SignalEnd(kernel::Object& thread, unsigned code)
{
    kernel::Wakes wakes;
    std::lock_guard<std::mutex> guard(thread.lock);
    thread.exitCode = code;
    thread.signalled = true;
    kernel::Dispatch(thread, wakes);
}

// The parking place of a new thread; null when there is no memory for one,
// and the thread then ends after its first routine.
std::shared_ptr<kernel::ParkedThread> NewParkedThread(std::size_t stackSize)
{
    try {
        return std::make_shared<kernel::ParkedThread>(stackSize);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// As with the Windows runtime, a size is a wish for more than the default,
// never less: a thread always has at least the default stack. The default is
// Windows' own 1 MiB rather than glibc's 8 MiB, which glibc caches only a few
// of; it is the size of the pool's stacks. Whole pages, so a parked thread's
// size compares with a request's.
std::size_t StackSizeFor(unsigned requested)
{
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    const auto unit = static_cast<std::size_t>(page);
    const std::size_t wanted = std::max<std::size_t>(requested, kernel::StackPool::Instance().Size());
    return (wanted + unit - 1) / unit * unit;
}

void StartSpare();

// A thread started without a record is a spare: it parks at once and waits
// for its first routine.
void RunThread(void* raw)
{
    std::unique_ptr<kernel::StartRecord> record(static_cast<kernel::StartRecord*>(raw));
    const auto self = NewParkedThread(record ? record->stackSize : StackSizeFor(0));
    kernel::ParkedThreads& lot = kernel::ParkedThreads::Instance();
    if (!record) {
        if (self == nullptr || !lot.ParkSpare(self))
            return;
        record = lot.AwaitNext(*self);
    }
    while (record) {
        if (record->startSpare)
            StartSpare();
        const unsigned code = RunRoutine(*record);
        const bool parked = self != nullptr && lot.Park(self);
        SignalEnd(*record->thread, code);
        record.reset();  // its reference to the thread object goes before the wait
        if (!parked)
            break;
        record = lot.AwaitNext(*self);
    }
}

void* ThreadEntry(void* raw)
{
    RunThread(raw);
    kernel::StackPool::Instance().Leave();
    return nullptr;
}

// 0 when started; else an errno value. The thread owns record from then on;
// a null record starts a spare.
int StartSystemThread(kernel::StartRecord* record, std::size_t stackSize)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return EAGAIN;
    // A thread on a pool stack stays joinable: the join tells the pool when
    // its stack is free (see StackPool::Leave).
    kernel::StackPool& pool = kernel::StackPool::Instance();
    void* const stack = stackSize == pool.Size() ? pool.Take() : nullptr;
    if (stack != nullptr) {
        pthread_attr_setstack(&attributes, stack, stackSize);
    } else {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, stackSize);
    }
    // The quit and settings signals are the main thread's, whose message loop
    // turns them into messages. A thread of the layer never takes one: under
    // ThreadSanitizer a handler runs only once its thread passes through the
    // sanitizer again, which a sleeping worker may not do for a long time.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    pthread_t native;
    const int rc = pthread_create(&native, &attributes, ThreadEntry, record);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (rc != 0 && stack != nullptr)
        pool.Give(stack);
    return rc;
}

int StartSystemThread(std::unique_ptr<kernel::StartRecord>& record)
{
    const int rc = StartSystemThread(record.get(), record->stackSize);
    if (rc == 0)
        record.release();  // the thread owns it now
    return rc;
}

// Starting a thread costs a caller about a hundred microseconds of system
// calls and page faults, and the accept thread starts every session's: in a
// burst of connections from rest that was its whole time. A routine given
// out while the lot was empty first starts one spare into the lot, so the
// next start is a hand-over and the starting is spread over the threads of
// the burst. After the burst the spares end once idle, as every parked
// thread does. A spare that cannot be started is no failure.
void StartSpare()
{
    if (kernel::ParkedThreads::Instance().HasRoom())
        StartSystemThread(nullptr, StackSizeFor(0));
}

}  // namespace

std::uintptr_t _beginthreadex(void*, unsigned stackSize, THREAD_START start, void* argument, unsigned initFlags,
                              unsigned* threadId)
{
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
    // Out of memory is a failed start, as the other failures are: the caller
    // gets no thread and no exception.
    HANDLE handle = nullptr;
    int rc = 0;
    try {
        auto thread = std::make_shared<kernel::Object>(kernel::Kind::Thread);
        const DWORD id = kernel::NewThreadId();
        const std::size_t stack = StackSizeFor(stackSize);
        auto record = std::make_unique<kernel::StartRecord>(kernel::StartRecord{thread, start, argument, id, stack});
        handle = kernel::InsertHandle(thread);
        // The id is in place before the thread can read it through its argument.
        if (threadId != nullptr)
            *threadId = id;

        if (kernel::ParkedThreads::Instance().HandOver(record, stack))
            return reinterpret_cast<std::uintptr_t>(handle);
        record->startSpare = true;
        rc = StartSystemThread(record);
    } catch (const std::bad_alloc&) {
        rc = ENOMEM;
    }
    if (rc != 0) {
        if (handle != nullptr)
            CloseHandle(handle);
        if (threadId != nullptr)
            *threadId = 0;
        errno = rc;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return reinterpret_cast<std::uintptr_t>(handle);
}

std::size_t ParkedThreadCountForTesting()
{
    return kernel::ParkedThreads::Instance().Count();
}

void SetThreadParkingForTesting(std::size_t maxParked, DWORD idleMs)
{
    kernel::ParkedThreads::Instance().SetLimits(maxParked, idleMs);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (thread == GetCurrentThread()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    kernel::ObjectPtr object = kernel::FindHandle(thread);
    if (!object || object->kind != kernel::Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(object->lock);
    *exitCode = object->signalled ? object->exitCode : STILL_ACTIVE;
    return TRUE;
}

HANDLE GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

HANDLE GetCurrentThread()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

DWORD GetCurrentThreadId()
{
    return kernel::CurrentThreadId();
}

DWORD GetLastError()
{
    return lastError;
}

void SetLastError(DWORD error)
{
    lastError = error;
}

}  // namespace win32
