// Tick count, sleeping, the current directory, the program's own module and
// the byte-string helpers of the kernel interface.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/kernel/Kernel.h"

namespace win32 {

namespace {

std::atomic<DWORD> tickOffset{0};

// The program's module handle: any constant that is not null.
const HMODULE programModule = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x400000));

DWORD ErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_DIRECTORY;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// Copies text as GetCurrentDirectoryA does: the length copied, or the size
// needed (with the NUL) when the buffer cannot hold it.
DWORD CopyOut(const std::string& text, DWORD size, LPSTR buffer)
{
    const DWORD length = static_cast<DWORD>(text.size());
    if (buffer == nullptr || size <= length)
        return length + 1;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return length;
}

int Lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

}  // namespace

std::uint64_t GetTickCount64()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

DWORD GetTickCount()
{
    return static_cast<DWORD>(GetTickCount64()) + tickOffset.load(std::memory_order_relaxed);
}

void SetTickCountOffsetForTesting(DWORD offset)
{
    tickOffset.store(offset, std::memory_order_relaxed);
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;)
            pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer)
{
    std::string path(256, '\0');
    for (;;) {
        if (getcwd(path.data(), path.size()) != nullptr)
            break;
        if (errno != ERANGE || path.size() > (1u << 20)) {
            SetLastError(ErrorFromErrno(errno));
            return 0;
        }
        path.resize(path.size() * 2);
    }
    path.resize(std::strlen(path.c_str()));
    return CopyOut(path, bufferLength, buffer);
}

BOOL SetCurrentDirectoryA(LPCSTR path)
{
    if (path == nullptr || path[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (chdir(path) != 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR moduleName)
{
    if (moduleName == nullptr)
        return programModule;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size)
{
    if (module != nullptr && module != programModule) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::string path(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    path.resize(static_cast<std::size_t>(n));
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        // Cut short, still terminated; the result equals size.
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

int lstrlenA(LPCSTR text)
{
    return text == nullptr ? 0 : static_cast<int>(std::strlen(text));
}

LPSTR lstrcpyA(LPSTR destination, LPCSTR source)
{
    if (destination == nullptr || source == nullptr)
        return nullptr;
    return std::strcpy(destination, source);
}

LPSTR lstrcpynA(LPSTR destination, LPCSTR source, int maxLength)
{
    if (destination == nullptr || source == nullptr || maxLength <= 0)
        return nullptr;
    int i = 0;
    for (; i < maxLength - 1 && source[i] != '\0'; ++i)
        destination[i] = source[i];
    destination[i] = '\0';
    return destination;
}

LPSTR lstrcatA(LPSTR destination, LPCSTR source)
{
    if (destination == nullptr || source == nullptr)
        return nullptr;
    return std::strcat(destination, source);
}

int lstrcmpA(LPCSTR a, LPCSTR b)
{
    if (a == nullptr || b == nullptr)
        return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
    const int r = std::strcmp(a, b);
    return (r > 0) - (r < 0);
}

int lstrcmpiA(LPCSTR a, LPCSTR b)
{
    if (a == nullptr || b == nullptr)
        return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != 0 && Lower(*x) == Lower(*y)) {
        ++x;
        ++y;
    }
    const int r = Lower(*x) - Lower(*y);
    return (r > 0) - (r < 0);
}

}  // namespace win32
