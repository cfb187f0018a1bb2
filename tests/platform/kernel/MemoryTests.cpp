// The kernel part when memory runs out: a thread that cannot be started is
// a failed start, and a wait that finds no room to register still ends as
// it would have.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/Win32.h"
#include "tests/platform/kernel/KernelTestSupport.h"
#include "tests/support/FailingAllocation.h"

namespace {

unsigned ReturnSeven(void*)
{
    return 7;
}

TEST(KernelMemory, AThreadThatCannotBeStartedIsAFailedStart)
{
    std::uintptr_t started = 1;
    win32::DWORD error = 0;
    unsigned id = 99;
    {
        failing::OnThisThread noMemory;
        started = win32::_beginthreadex(nullptr, 0, ReturnSeven, nullptr, 0, &id);
        error = win32::GetLastError();
    }
    EXPECT_EQ(started, 0u);
    EXPECT_EQ(error, win32::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(id, 0u);

    const auto handle =
        reinterpret_cast<win32::HANDLE>(win32::_beginthreadex(nullptr, 0, ReturnSeven, nullptr, 0, &id));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(win32::WaitForSingleObject(handle, 10000), win32::WAIT_OBJECT_0);
    win32::DWORD code = 0;
    EXPECT_TRUE(win32::GetExitCodeThread(handle, &code));
    EXPECT_EQ(code, 7u);
    win32::CloseHandle(handle);
}

// Each case waits without memory while another thread sets the events a
// moment later (or never).
TEST(KernelMemory, AWaitWithoutRoomToRegisterStillEndsAsItWould)
{
    struct Case {
        const char* name;
        int events;
        bool waitAll;
        bool set;
        win32::DWORD timeout;
        win32::DWORD expected;
    };
    const Case cases[] = {
        {"one event, set", 1, false, true, win32::INFINITE, win32::WAIT_OBJECT_0},
        {"one event, never set", 1, false, false, 100, win32::WAIT_TIMEOUT},
        {"any of two, set", 2, false, true, 10000, win32::WAIT_OBJECT_0},
        {"all of two, set", 2, true, true, win32::INFINITE, win32::WAIT_OBJECT_0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win32::HANDLE events[2] = {win32::CreateEventA(nullptr, win32::TRUE, win32::FALSE, nullptr),
                                   win32::CreateEventA(nullptr, win32::TRUE, win32::FALSE, nullptr)};
        std::thread setter([&] {
            if (c.set) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                for (int i = 0; i < c.events; ++i) {
                    win32::SetEvent(events[i]);
                }
            }
        });
        win32::DWORD result = win32::WAIT_FAILED;
        {
            failing::OnThisThread noMemory;
            result = c.events == 1
                ? win32::WaitForSingleObject(events[0], c.timeout)
                : win32::WaitForMultipleObjects(2, events, c.waitAll ? win32::TRUE : win32::FALSE, c.timeout);
        }
        setter.join();
        EXPECT_EQ(result, c.expected);
        win32::CloseHandle(events[0]);
        win32::CloseHandle(events[1]);
    }
}

}  // namespace
