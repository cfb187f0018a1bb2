// A program built on the layer's main, for MainTest: it prints the command-line
// text and the arguments as the layer keeps them, survives SIGPIPE, says
// "ready", and runs the message loop until the quit message, then prints
// "quit <code>" and ends with exit code 7. It also prints its soft and hard
// descriptor limits. With the first argument "window" it is sent SIGHUP before
// it has a window, then makes one that prints "settingchange" for every
// WM_SETTINGCHANGE. With "linger" it goes on after the quit message until
// something ends it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/Win32.h"

namespace {

win32::LRESULT Procedure(win32::HWND hwnd, win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam)
{
    if (message == win32::WM_SETTINGCHANGE) {
        std::printf("settingchange\n");
        std::fflush(stdout);
        return 0;
    }
    return win32::DefWindowProcA(hwnd, message, wParam, lParam);
}

void MakeWindow(win32::HINSTANCE instance)
{
    win32::WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Procedure;
    wc.hInstance = instance;
    wc.lpszClassName = "ZorvanMainProbe";
    win32::RegisterClassExA(&wc);
    win32::CreateWindowExA(0, "ZorvanMainProbe", "probe", win32::WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                           instance, nullptr);
}

}  // namespace

int WinMain(win32::HINSTANCE instance, win32::HINSTANCE, win32::LPSTR commandLine, int)
{
    std::printf("command line: [%s]\n", commandLine);
    std::printf("arguments: %d, first [%s]\n", win32::GetArgumentCount(),
                win32::GetArgument(1) != nullptr ? win32::GetArgument(1) : "none");
    if (win32::GetArgument(1) != nullptr && std::strcmp(win32::GetArgument(1), "window") == 0) {
        raise(SIGHUP);
        MakeWindow(instance);
    }
    std::printf("instance: %s\n", instance == win32::GetModuleHandleA(nullptr) ? "program" : "other");
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    std::printf("descriptors: %s\n", limit.rlim_cur == limit.rlim_max ? "soft at hard" : "soft below hard");
    raise(SIGPIPE);
    std::printf("ready\n");
    std::fflush(stdout);
    win32::MSG msg;
    while (win32::GetMessageA(&msg, nullptr, 0, 0) > 0)
        win32::DispatchMessageA(&msg);
    std::printf("quit %d\n", static_cast<int>(msg.wParam));
    std::fflush(stdout);
    if (win32::GetArgument(1) != nullptr && std::strcmp(win32::GetArgument(1), "linger") == 0) {
        for (;;)
            pause();
    }
    return 7;
}
