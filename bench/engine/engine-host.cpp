// engine-host: the proxy engine alone, for the benchmark and for running the
// proxy without the desktop program.
//
//   engine-host [--rates=R0,...,R8] [--smooth] [--latency=MS] PORT [LEVEL [CONNECTPORTS]]
//
// Listens on 127.0.0.1:PORT with the receive throttle at LEVEL (-1, Full
// Power, by default; 0 to 8 index the rate table), lets CONNECT tunnels
// reach CONNECTPORTS ("*" for any; commas between ports, since the
// arguments arrive joined by blanks; the engine's default when not given)
// and refills the throttle from a timer on the main thread (500 ms, 50 ms
// when smooth), as the log window does in the desktop program. The options
// are the settings "RecvRates", "RecvSmooth" and "RecvLatency".
//
// Both log switches are off and no line is kept: this host measures the
// engine, not the log. It prints one line once it listens and runs until
// SIGINT or SIGTERM, which the platform layer's main turns into the quit
// message; leaving the loop releases waiting relays and destroys the
// server, which ends every session and the accept thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Win32.h"
#include "proxy/RecvThrottle.h"
#include "tests/support/StandaloneHost.h"

namespace {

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
    std::fputs("usage: engine-host [--rates=R0,...,R8] [--smooth] [--latency=MS] PORT [LEVEL [CONNECTPORTS]]\n"
               "       (PORT 1-65535, LEVEL -1 Full Power or 0-8, CONNECTPORTS the ports CONNECT may reach,\n"
               "       separated by commas, or *; nine increasing rates in bytes/s; MS 0-5000)\n",
               stderr);
    return 2;
}

// The options of the line: 0 when one is not valid.
int TakeOption(const char* token, RecvThrottle& throttle)
{
    long value = 0;
    if (std::strcmp(token, "--smooth") == 0) {
        throttle.SetSmooth(1);
        return 1;
    }
    if (std::strncmp(token, "--latency=", 10) == 0 && ParseNumber(token + 10, 0, RecvThrottle::MaxLatencyMs, &value)) {
        throttle.SetLatency(static_cast<int>(value));
        return 1;
    }
    if (std::strncmp(token, "--rates=", 8) != 0)
        return 0;
    int rates[RecvThrottle::LevelCount] = {};
    char list[160] = {};
    std::snprintf(list, sizeof list, "%s", token + 8);
    char* rest = list;
    for (int i = 0; i < RecvThrottle::LevelCount; ++i) {
        char* comma = std::strchr(rest, ',');
        if ((comma == nullptr) != (i == RecvThrottle::LevelCount - 1))
            return 0;
        if (comma != nullptr)
            *comma = '\0';
        if (!ParseNumber(rest, RecvThrottle::MinRate, RecvThrottle::MaxRate, &value))
            return 0;
        rates[i] = static_cast<int>(value);
        rest = comma + 1;
    }
    return throttle.SetRates(rates);
}

}  // namespace

int WinMain(win32::HINSTANCE, win32::HINSTANCE, win32::LPSTR commandLine, int)
{
    // The layer joins the arguments with single blanks.
    char arguments[256] = {};
    if (commandLine != nullptr)
        std::snprintf(arguments, sizeof arguments, "%s", commandLine);
    char* all[8] = {};
    const int found = SplitArguments(arguments, all, 8);
    if (found > 8)
        return Usage();
    StandaloneHost host;
    char* tokens[3] = {};
    int count = 0;
    for (int i = 0; i < found; ++i) {
        if (std::strncmp(all[i], "--", 2) == 0) {
            if (!TakeOption(all[i], host.GetThrottle()))
                return Usage();
        } else if (count < 3) {
            tokens[count++] = all[i];
        } else {
            return Usage();
        }
    }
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
    win32::UINT_PTR timer = win32::SetTimer(nullptr, 0, host.GetThrottle().GetRefillPeriod(), nullptr);
    if (timer == 0) {
        std::fputs("engine-host: no refill timer\n", stderr);
        host.StopServer();
        return 1;
    }
    std::printf("engine-host: listening on 127.0.0.1:%u, throttle level %ld%s, %d bytes/s, refill every %u ms, "
                "latency %d ms\n",
                host.Port(), level, level == RecvThrottle::FullPower ? " (Full Power)" : "",
                host.GetThrottle().GetRate(), host.GetThrottle().GetRefillPeriod(), host.GetThrottle().GetLatency());
    std::fflush(stdout);

    win32::MSG message{};
    while (win32::GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (message.message == win32::WM_TIMER && message.wParam == timer)
            host.GetThrottle().RefillFromTimer();
    }
    win32::KillTimer(nullptr, timer);
    host.StopServer();
    return message.message == win32::WM_QUIT ? 0 : 1;
}
