// engine-host: the proxy engine alone, for the benchmark and for running the
// proxy without the desktop program.
//
//   engine-host PORT [LEVEL [CONNECTPORTS]]
//
// Listens on 127.0.0.1:PORT with the receive throttle at LEVEL (-1, Full
// Power, by default; 0 to 8 index the rate table), lets CONNECT tunnels
// reach CONNECTPORTS ("*" for any; commas between ports, since the
// arguments arrive joined by blanks; the engine's default when not given)
// and refills the throttle
// from a 500 ms timer on the main thread, as the log window does in the
// desktop program. Both log switches are off and no line is kept: this host
// measures the engine, not the log. It prints one line once it listens and
// runs until SIGINT or SIGTERM, which the platform layer's main turns into
// the quit message; leaving the loop releases waiting relays and destroys
// the server, which ends every session and the accept thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Win32.h"
#include "proxy/RecvThrottle.h"
#include "tests/support/StandaloneHost.h"

namespace {

constexpr win32::UINT RefillPeriodMs = 500;

// A whole decimal number in [low, high], nothing else on the token.
int ParseNumber(const char* token, long low, long high, long* out)
{
    if (token == nullptr || *token == '\0')
        return 0;
    char* end = nullptr;
    long value = std::strtol(token, &end, 10);
    if (*end != '\0' || value < low || value > high)
        return 0;
    *out = value;
    return 1;
}

// Splits text in place at blanks into at most count tokens; returns how
// many there were (more than count means too many).
int SplitArguments(char* text, char** tokens, int count)
{
    int found = 0;
    while (*text != '\0') {
        while (*text == ' ')
            *text++ = '\0';
        if (*text == '\0')
            break;
        if (found < count)
            tokens[found] = text;
        ++found;
        while (*text != '\0' && *text != ' ')
            ++text;
    }
    return found;
}

int Usage()
{
    std::fputs("usage: engine-host PORT [LEVEL [CONNECTPORTS]]   (PORT 1-65535, LEVEL -1 Full Power or 0-8,\n"
               "       CONNECTPORTS the ports CONNECT may reach, separated by commas, or *)\n",
               stderr);
    return 2;
}

}  // namespace

int WinMain(win32::HINSTANCE, win32::HINSTANCE, win32::LPSTR commandLine, int)
{
    // The layer joins the arguments with single blanks.
    char arguments[256] = {};
    if (commandLine != nullptr)
        std::snprintf(arguments, sizeof arguments, "%s", commandLine);
    char* tokens[3] = {};
    int count = SplitArguments(arguments, tokens, 3);
    long port = 0;
    long level = RecvThrottle::FullPower;
    if (count < 1 || count > 3 || !ParseNumber(tokens[0], 1, 65535, &port))
        return Usage();
    if (count >= 2 && !ParseNumber(tokens[1], RecvThrottle::FullPower, RecvThrottle::LevelCount - 1, &level))
        return Usage();
    if (count == 3) {
        for (char* c = tokens[2]; *c != '\0'; ++c) {
            if (*c == ',') {
                *c = ' ';
            }
        }
    }

    StandaloneHost host;
    host.SetNormalLogSwitch(0);
    host.SetSystemLogSwitch(0);
    host.SetLineLimit(0);
    host.GetThrottle().SetLevel(static_cast<int>(level));
    if (count == 3) {
        host.SetConnectPorts(tokens[2]);
    }
    if (!host.StartServer(static_cast<unsigned short>(port), "127.0.0.1")) {
        std::fprintf(stderr, "engine-host: cannot listen on 127.0.0.1:%ld\n", port);
        return 1;
    }
    win32::UINT_PTR timer = win32::SetTimer(nullptr, 0, RefillPeriodMs, nullptr);
    if (timer == 0) {
        std::fputs("engine-host: no refill timer\n", stderr);
        host.StopServer();
        return 1;
    }
    std::printf("engine-host: listening on 127.0.0.1:%u, throttle level %ld%s\n", host.Port(), level,
                level == RecvThrottle::FullPower ? " (Full Power)" : "");
    std::fflush(stdout);

    win32::MSG message{};
    while (win32::GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (message.message == win32::WM_TIMER && message.wParam == timer)
            host.GetThrottle().Refill();
    }
    win32::KillTimer(nullptr, timer);
    host.StopServer();
    return message.message == win32::WM_QUIT ? 0 : 1;
}
