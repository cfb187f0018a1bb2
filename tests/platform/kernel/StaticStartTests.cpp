// The layer is used before main by the program's static application
// object; this file's static object does the same.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Win32.h"

namespace {

struct BuiltBeforeMain {
    BuiltBeforeMain()
    {
        win32::InitializeCriticalSection(&section);
        win32::EnterCriticalSection(&section);
        threadId = win32::GetCurrentThreadId();
        event = win32::CreateEventA(nullptr, win32::TRUE, win32::TRUE, "");
        mutex = win32::CreateMutexA(nullptr, win32::TRUE, "");
        tick = win32::GetTickCount();
        win32::srand(3);
        value = win32::rand();
        win32::LeaveCriticalSection(&section);
    }
    ~BuiltBeforeMain()
    {
        win32::CloseHandle(event);
        win32::CloseHandle(mutex);
        win32::DeleteCriticalSection(&section);
    }
    win32::CRITICAL_SECTION section;
    win32::DWORD threadId = 0;
    win32::HANDLE event = nullptr;
    win32::HANDLE mutex = nullptr;
    win32::DWORD tick = 0;
    int value = -1;
};

BuiltBeforeMain early;

TEST(StaticStart, ObjectsMadeBeforeMainWork)
{
    EXPECT_EQ(early.threadId, win32::GetCurrentThreadId());
    EXPECT_EQ(win32::WaitForSingleObject(early.event, 0), win32::WAIT_OBJECT_0);
    // The main thread still owns the mutex it created before main.
    win32::DWORD other = 0;
    std::thread([&] { other = win32::WaitForSingleObject(early.mutex, 0); }).join();
    EXPECT_EQ(other, win32::WAIT_TIMEOUT);
    EXPECT_LT(win32::GetTickCount() - early.tick, 600000u);
    EXPECT_GE(early.value, 0);
    EXPECT_TRUE(win32::TryEnterCriticalSection(&early.section));
    win32::LeaveCriticalSection(&early.section);
}

}  // namespace
