// A window for the tests of the desktop layer: it records every message its
// procedure receives and lets a test hook in a handler.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/Win32.h"

namespace guitest {

struct Recorded {
    win32::UINT message;
    win32::WPARAM wParam;
    win32::LPARAM lParam;
};

// Messages of one window, in the order its procedure saw them.
class TestWindow {
public:
    explicit TestWindow(win32::DWORD style = win32::WS_OVERLAPPEDWINDOW, int width = 400, int height = 300,
                        win32::HBRUSH background = nullptr);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    win32::HWND hwnd() const { return hwnd_; }
    std::vector<Recorded> Messages() const;
    int Count(win32::UINT message) const;
    int CountTimer(win32::WPARAM id) const;
    void Clear();
    // Runs before the default handling of every message; return true to swallow it
    // (result in *result).
    std::function<bool(win32::UINT, win32::WPARAM, win32::LPARAM, win32::LRESULT*)> handler;
    // WM_PAINT: BeginPaint / EndPaint unless the handler takes it.

private:
    static win32::LRESULT Proc(win32::HWND hwnd, win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam);
    win32::HWND hwnd_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Recorded> messages_;
};

const char* TestClassName();

}  // namespace guitest
