// ProcessHandles: owner of a process handle and a thread handle. The
// application object keeps the pseudo-handles of the current process and
// thread here, and forgets them (sets the fields to null) before it dies.
#pragma once

#include "platform/Win32.h"

class ProcessHandles {
public:
    win32::HANDLE process = nullptr;
    win32::HANDLE thread = nullptr;

    ProcessHandles() = default;
    virtual ~ProcessHandles();
    ProcessHandles(const ProcessHandles&) = delete;
    ProcessHandles& operator=(const ProcessHandles&) = delete;

    // Closes the pair held (as the destructor does), then stores the new pair.
    void TakeHandles(win32::HANDLE newProcess, win32::HANDLE newThread);

private:
    // After a failed close of the process handle the thread handle is left
    // open; both fields become null either way.
    void CloseHandles();
};
