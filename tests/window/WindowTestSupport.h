// Shared set-up of the window library tests: a clean message queue and a
// clean headless test interface before and after each test.
#pragma once

#include <gtest/gtest.h>

#include "platform/Win32.h"
#include "platform/gui/HeadlessDriver.h"

inline void DrainQueue()
{
    win32::MSG message{};
    while (win32::PeekMessageA(&message, nullptr, 0, 0, win32::PM_REMOVE) != 0) {
    }
}

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        win32::test::Reset();
        DrainQueue();
    }
    void TearDown() override
    {
        DrainQueue();
        win32::test::Reset();
    }
};
