// Lines for a descriptor that may be slow or stall (a terminal paused with
// Ctrl-S, a pipe nobody reads), written by a thread of their own, so that
// no caller ever waits for the reader. The queue holds at most Capacity
// bytes: a line that does not fit is dropped and counted, and once writing
// goes on again, one line says how many were lost, where they would have
// been. After a failed write (the reader is gone) every line is dropped.
//
// The thread shares the queue's state with the object, so the object can
// be destroyed while the thread still sits in a write that never returns;
// the thread then ends with the process.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/Win32.h"

class OutputQueue {
public:
    static constexpr std::size_t Capacity = 256 * 1024;
    // What one write hands to the descriptor at most.
    static constexpr std::size_t BatchSize = 64 * 1024;

    // name says in the count line what did not take the lines ("standard output").
    OutputQueue(int descriptor, const char* name);
    // Lets the thread end once it has written what is queued; waits for nothing.
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Queues text (whole lines, each with its line feed). Any thread; never
    // waits for the descriptor.
    void Put(const std::string& text);
    // 1 when everything queued has been written within timeoutMs, else 0.
    int Drain(win32::DWORD timeoutMs);

    struct State;

private:
    std::shared_ptr<State> state;
};
