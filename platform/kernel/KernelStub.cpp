// Temporary bodies so that code against Kernel.h links; replaced next.
#include "platform/kernel/Kernel.h"

namespace win32 {

void InitializeCriticalSection(LPCRITICAL_SECTION) {}
void EnterCriticalSection(LPCRITICAL_SECTION) {}
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION) { return TRUE; }
void LeaveCriticalSection(LPCRITICAL_SECTION) {}
void DeleteCriticalSection(LPCRITICAL_SECTION) {}
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) { return nullptr; }
BOOL SetEvent(HANDLE) { return FALSE; }
BOOL ResetEvent(HANDLE) { return FALSE; }
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR) { return nullptr; }
BOOL ReleaseMutex(HANDLE) { return FALSE; }
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCSTR) { return nullptr; }
BOOL ReleaseSemaphore(HANDLE, LONG, LONG*) { return FALSE; }
BOOL CloseHandle(HANDLE) { return FALSE; }
DWORD WaitForSingleObject(HANDLE, DWORD) { return WAIT_FAILED; }
DWORD WaitForMultipleObjects(DWORD, const HANDLE*, BOOL, DWORD) { return WAIT_FAILED; }
std::uintptr_t _beginthreadex(void*, unsigned, THREAD_START, void*, unsigned, unsigned*) { return 0; }
BOOL GetExitCodeThread(HANDLE, LPDWORD) { return FALSE; }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
DWORD GetCurrentProcessId() { return 1; }
DWORD GetCurrentThreadId() { return 1; }
DWORD GetLastError() { return 0; }
void SetLastError(DWORD) {}
DWORD GetTickCount() { return 0; }
std::uint64_t GetTickCount64() { return 0; }
void Sleep(DWORD) {}
void SetTickCountOffsetForTesting(DWORD) {}
DWORD GetCurrentDirectoryA(DWORD, LPSTR) { return 0; }
BOOL SetCurrentDirectoryA(LPCSTR) { return FALSE; }
HMODULE GetModuleHandleA(LPCSTR) { return nullptr; }
DWORD GetModuleFileNameA(HMODULE, LPSTR, DWORD) { return 0; }
int lstrlenA(LPCSTR) { return 0; }
LPSTR lstrcpyA(LPSTR d, LPCSTR) { return d; }
LPSTR lstrcpynA(LPSTR d, LPCSTR, int) { return d; }
LPSTR lstrcatA(LPSTR d, LPCSTR) { return d; }
int lstrcmpA(LPCSTR, LPCSTR) { return 0; }
int lstrcmpiA(LPCSTR, LPCSTR) { return 0; }

}  // namespace win32
