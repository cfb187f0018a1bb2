// The program's main, which belongs to the platform layer: it keeps the
// arguments, chooses the message catalogue of the user's language, builds the
// command-line text (the arguments after the program name, joined by single
// blanks), ignores SIGPIPE, turns SIGINT and SIGTERM into the quit message of
// the main thread (so the program shuts down in order) and SIGHUP into
// WM_SETTINGCHANGE for its top-level windows (re-read the settings), and calls
// the window library's entry point. A second SIGINT or SIGTERM ends the
// process at once.
// It also raises the soft descriptor limit to the hard one: every browser
// connection holds two descriptors, and the usual soft limit of 1024 would cap
// the proxy at a few hundred sessions; it grows the descriptor table ahead
// (below). And it keeps the allocator to a few arenas (below).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/gui/MessageQueue.h"
#include "platform/gui/User.h"
#include "platform/kernel/Crt.h"
#include "platform/kernel/Kernel.h"

namespace win32::gui {
// Kept for the whole process (static destructors and late signals may still
// look at them); external, so that the stores are not optimised away and leak
// checkers see the blocks.
std::string* commandLine = nullptr;
std::shared_ptr<ThreadQueue>* mainQueueOwner = nullptr;
}  // namespace win32::gui

namespace {

using win32::gui::commandLine;
using win32::gui::mainQueueOwner;
win32::gui::ThreadQueue* mainQueue = nullptr;

volatile sig_atomic_t quitRequested = 0;

void OnQuitSignal(int signal)
{
    // Only async-signal-safe work: an atomic flag and a write to the eventfd.
    // A second request ends the process at once, by the signal's own default
    // action. The handler resets itself here rather than through SA_RESETHAND,
    // which ThreadSanitizer's deferred delivery turns into a lost first signal.
    if (quitRequested != 0) {
        struct sigaction fallback { };
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal);
        return;
    }
    quitRequested = 1;
    if (mainQueue != nullptr)
        mainQueue->RequestQuitFromSignal();
}

void OnSettingsSignal(int)
{
    if (mainQueue != nullptr)
        mainQueue->RequestSettingsFromSignal();
}

void Install(int signal, void (*handler)(int), int flags)
{
    struct sigaction action { };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal, &action, nullptr);
}

void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // on failure the old limit stays; nothing else depends on it
}

// The kernel doubles a process's descriptor table when it is full, and while
// threads share the table every growth first waits for all of them to pass a
// quiescent point: milliseconds in which each accept and socket call of the
// process waits too, several times over in one burst of connections. Grown
// once before the first thread starts, the table holds the two descriptors of
// each session up to the default session limit and never needs to grow there.
constexpr rlim_t DescriptorTableSize = 8192;

void GrowDescriptorTable()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2)
        return;
    const int highest = static_cast<int>(std::min(limit.rlim_cur, DescriptorTableSize) - 1);
    const int any = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (any < 0)
        return;
    // The lowest free descriptor from there on: nothing open is replaced.
    const int high = fcntl(any, F_DUPFD_CLOEXEC, highest);
    if (high >= 0)
        close(high);
    close(any);
}

// glibc gives busy threads arenas of their own, up to eight per core, and
// each reserves 64 MiB of address space for good. Under a limit on the
// address space (ulimit -v) the arenas that one burst of sessions leaves
// behind would fill it, and no thread stack would fit any more.
constexpr int AllocatorArenas = 8;

// A relay's 100 KiB copy buffer, freed at the top of an arena, takes the free
// top past glibc's default trim threshold of 128 KiB, and the arena gives the
// pages back with madvise: every core running the process then flushes its
// address cache, about once in ten requests. Free memory up to 1 MiB stays
// at the top of an arena instead.
constexpr int AllocatorTrimThreshold = 1 << 20;

}  // namespace

int main(int argc, char** argv)
{
    win32::SetArguments(argc, argv);
    win32::LoadMessageCatalogue();
    commandLine = new std::string;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            *commandLine += ' ';
        *commandLine += argv[i];
    }
    mainQueueOwner = new std::shared_ptr<win32::gui::ThreadQueue>(win32::gui::CurrentQueue());
    mainQueue = mainQueueOwner->get();

    mallopt(M_ARENA_MAX, AllocatorArenas);
    mallopt(M_TRIM_THRESHOLD, AllocatorTrimThreshold);
    RaiseDescriptorLimit();
    GrowDescriptorTable();
    Install(SIGPIPE, SIG_IGN, 0);
    Install(SIGINT, OnQuitSignal, SA_RESTART);
    Install(SIGTERM, OnQuitSignal, SA_RESTART);
    Install(SIGHUP, OnSettingsSignal, SA_RESTART);

    return WinMain(reinterpret_cast<win32::HINSTANCE>(win32::GetModuleHandleA(nullptr)), nullptr, commandLine->data(),
                   win32::SW_SHOWDEFAULT);
}
