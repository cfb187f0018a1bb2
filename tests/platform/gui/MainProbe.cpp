// A program built on the layer's main, for MainTest: it prints the command-line
// text, survives SIGPIPE, says "ready", and runs the message loop until the
// quit message, then prints "quit <code>" and ends with exit code 7. It also
// prints its soft and hard descriptor limits.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "platform/Win32.h"

int WinMain(win32::HINSTANCE instance, win32::HINSTANCE, win32::LPSTR commandLine, int)
{
    std::printf("command line: [%s]\n", commandLine);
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
    return 7;
}
