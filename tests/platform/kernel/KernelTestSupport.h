// Small helpers shared by the kernel tests: a thread started through
// _beginthreadex running a std::function, a bounded wait for a condition
// that another thread makes true, and the process's count of system threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/Win32.h"

namespace kerneltest {

inline unsigned RunFunction(void* raw)
{
    std::unique_ptr<std::function<unsigned()>> body(static_cast<std::function<unsigned()>*>(raw));
    return (*body)();
}

// Returns the thread handle, or null when the thread could not start.
inline win32::HANDLE StartThread(std::function<unsigned()> body, unsigned* id = nullptr)
{
    auto* raw = new std::function<unsigned()>(std::move(body));
    const std::uintptr_t handle = win32::_beginthreadex(nullptr, 0, RunFunction, raw, 0, id);
    if (handle == 0)
        delete raw;
    return reinterpret_cast<win32::HANDLE>(handle);
}

// Polls a condition for at most the given time; true once it holds.
template <typename Condition> bool Eventually(Condition condition, int milliseconds = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline int SystemThreadCount()
{
    int n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

}  // namespace kerneltest
