// A thread started by _beginthreadex may run several routines, one after
// another: when a routine ends the thread parks, and the next _beginthreadex
// hands its routine to a parked thread instead of starting one. Every part of
// the layer that keeps state per thread registers a reset here, so that each
// routine finds that state as a new thread would.
#pragma once

namespace win32::kernel {

using ThreadUseReset = void (*)();

// Runs reset on a thread that will be reused, after each routine has
// returned and before its handle is signalled. Registering the same reset
// again changes nothing; safe from any thread and from static constructors.
void ResetAfterEachThreadUse(ThreadUseReset reset);

}  // namespace win32::kernel
