#include "foundation/Event.h"

Event::Event(win32::BOOL manualReset, win32::BOOL initialState)
    : handle(win32::CreateEventA(nullptr, manualReset, initialState, ""))
{
}

Event::~Event()
{
    win32::CloseHandle(handle);
    handle = nullptr;
}
