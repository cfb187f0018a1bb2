// Kernel services of the platform layer: one handle table for events,
// mutexes, semaphores and threads, the waits on them, critical sections,
// the tick count, the current directory and the per-thread last error.
// Handle values are never reused in the life of the process, so a stale
// handle fails (WAIT_FAILED, FALSE) instead of reaching another object.
// Every call is safe from static constructors: the layer's globals are
// built on first use.
#pragma once

#include "platform/Types.h"

namespace win32 {

// ---- Constants ---------------------------------------------------------

constexpr DWORD INFINITE = 0xFFFFFFFF;

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_ABANDONED = WAIT_ABANDONED_0;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

constexpr DWORD STILL_ACTIVE = 0x00000103;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD MAX_PATH = 260;

// Last-error codes (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
constexpr DWORD ERROR_INVALID_HANDLE_STATE = 1609;

// ---- Critical sections -------------------------------------------------

// Embeddable record: the lock lives inside it (no allocation), opaque to
// callers, so this header needs no system headers. Re-entrant for its owner.
struct CRITICAL_SECTION {
    alignas(16) unsigned char opaque[128];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- Kernel objects and waits ------------------------------------------

// A null or empty name creates an unnamed object. A name shared with a live
// object of the same kind opens that object (GetLastError gives
// ERROR_ALREADY_EXISTS); names are local to this process.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

BOOL CloseHandle(HANDLE object);

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// waitAll = FALSE: the lowest index that can be taken; TRUE: all at once
// (one object twice fails with ERROR_INVALID_PARAMETER).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds);

// ---- Threads and process -----------------------------------------------

using THREAD_START = unsigned (*)(void* argument);

// Runs start on a thread of its own; returns its handle (0 on failure, with
// errno set). The handle is signalled when the thread ends and keeps its exit
// code. The system thread underneath may be one that ran an earlier routine;
// the new routine still gets a new id, handle and per-thread state.
// A stackSize below the default stack still gets the default one.
// CREATE_SUSPENDED is not supported (fails with ERROR_NOT_SUPPORTED).
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, THREAD_START start, void* argument,
                              unsigned initFlags, unsigned* threadId);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// Test interface: threads that finished a routine and wait for the next;
// new limits (how many may wait, for how long) for threads that park from
// now on, and the ones waiting end.
std::size_t ParkedThreadCountForTesting();
void SetThreadParkingForTesting(std::size_t maxParked, DWORD idleMs);

// Pseudo-handles: constant values that stand for the caller. Closing them
// does nothing. A wait on either never succeeds (the caller is still alive):
// it times out, or fails at once when it has no time limit.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();
// Never 0; unique among all threads of the process life.
DWORD GetCurrentThreadId();

DWORD GetLastError();
void SetLastError(DWORD error);

// ---- Time ----------------------------------------------------------------

// Milliseconds since boot, monotonic, wrapping at 2^32.
DWORD GetTickCount();
std::uint64_t GetTickCount64();
// Sleep(0) yields the rest of the time slice.
void Sleep(DWORD milliseconds);

// Test interface: shifts GetTickCount by a fixed amount so tests can run
// the counter across its wrap. GetTickCount64 is not shifted.
void SetTickCountOffsetForTesting(DWORD offset);

// ---- Directories and module --------------------------------------------

// Returns the length copied (without the NUL), or, when the buffer is too
// small, the size needed (with the NUL); 0 on failure.
DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);

// GetModuleHandleA(nullptr) is the program's own module (a constant value);
// any other name gives null.
HMODULE GetModuleHandleA(LPCSTR moduleName);
// The program's own path; a result equal to size means it was cut short.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

// ---- Byte strings --------------------------------------------------------

int lstrlenA(LPCSTR text);
LPSTR lstrcpyA(LPSTR destination, LPCSTR source);
LPSTR lstrcpynA(LPSTR destination, LPCSTR source, int maxLength);
LPSTR lstrcatA(LPSTR destination, LPCSTR source);
int lstrcmpA(LPCSTR a, LPCSTR b);
int lstrcmpiA(LPCSTR a, LPCSTR b);

}  // namespace win32
