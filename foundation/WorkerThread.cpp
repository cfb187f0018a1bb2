// The worker thread's entry, start and waits over the layer's threads.
#include "foundation/WorkerThread.h"

#include <new>

int WorkerThread::Init()
{
    return 1;
}

int WorkerThread::Exit()
{
    return 0;
}

int WorkerThread::Run()
{
    return 0;
}

WorkerThread::~WorkerThread()
{
    if (handle != nullptr) {
        win32::CloseHandle(handle);
        handle = nullptr;
    }
}

void WorkerThread::OutOfMemory()
{
}

unsigned WorkerThread::ThreadEntry(void* argument)
{
    auto* self = static_cast<WorkerThread*>(argument);
    try {
        if (self->Init() != 0) {
            self->Run();
        }
    } catch (const std::bad_alloc&) {
        try {
            self->OutOfMemory();
        } catch (const std::bad_alloc&) {
        }
    }
    unsigned code = 0;
    try {
        code = static_cast<unsigned>(self->Exit());
    } catch (const std::bad_alloc&) {
    }
    // The last touch of the object: a reaper may delete it once it sees this.
    self->finished.store(1, std::memory_order_release);
    return code;
}

win32::HANDLE WorkerThread::Start(unsigned creationFlags)
{
    std::uintptr_t started =
        win32::_beginthreadex(nullptr, 0, &WorkerThread::ThreadEntry, this, creationFlags, &threadId);
    handle = reinterpret_cast<win32::HANDLE>(started);
    return handle;
}

int WorkerThread::Wait(win32::DWORD timeout)
{
    if (handle == nullptr) {
        return 1;
    }
    return win32::WaitForSingleObject(handle, timeout) == win32::WAIT_OBJECT_0 ? 1 : 0;
}

int WorkerThread::IsRunning()
{
    if (handle == nullptr) {
        return 0;
    }
    return win32::WaitForSingleObject(handle, 0) != win32::WAIT_OBJECT_0 ? 1 : 0;
}

int WorkerThread::HasFinished() const
{
    return handle == nullptr || finished.load(std::memory_order_acquire) != 0 ? 1 : 0;
}

void WorkerThread::TakeThread(win32::HANDLE threadHandle, win32::DWORD id)
{
    if (handle != nullptr) {
        win32::CloseHandle(handle);
    }
    handle = threadHandle;
    threadId = id;
}
