#include "foundation/ProcessHandles.h"

ProcessHandles::~ProcessHandles()
{
    CloseHandles();
}

void ProcessHandles::CloseHandles()
{
    win32::BOOL ok = win32::TRUE;
    if (process != nullptr) {
        ok = win32::CloseHandle(process);
    }
    if (thread != nullptr && ok != win32::FALSE) {
        win32::CloseHandle(thread);
    }
    process = nullptr;
    thread = nullptr;
}

void ProcessHandles::TakeHandles(win32::HANDLE newProcess, win32::HANDLE newThread)
{
    CloseHandles();
    process = newProcess;
    thread = newThread;
}
