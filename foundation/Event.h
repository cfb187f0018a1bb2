// Event: owner of one unnamed Win32 event. Users signal, reset and wait on
// `handle` with the Win32 calls themselves.
#pragma once

#include "platform/Win32.h"

class Event {
public:
    win32::HANDLE handle;

    Event(win32::BOOL manualReset, win32::BOOL initialState);
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
};
