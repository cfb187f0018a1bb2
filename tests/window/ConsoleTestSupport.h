// A console on the headless backend for the console tests: made, created and
// shown at a chosen client size, painted on demand, with its protected state
// reachable by the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/ScopedLock.h"
#include "tests/window/WindowTestSupport.h"
#include "window/ConsoleMainWindow.h"
#include "window/ConsoleWindow.h"

template <class Base> class Probe : public Base {
public:
    using Base::characterAllowed;
    using Base::current;
    using Base::inputGate;
    using Base::nextLineId;
    using Base::pageStep;
    using Base::scrollMaximum;
    using Base::scrollPosition;

    std::string TextAt(int index) const { return Base::LineAt(index)->text.data; }
    std::string LastText() const { return TextAt(Base::LineCount() - 1); }
    int IdAt(int index) const { return Base::LineAt(index)->id; }
    int IndexOf(int id)
    {
        int index = -1;
        return Base::FindLine(id, &index) != nullptr ? index : -1;
    }
    int ScrollBarPos() const { return win32::GetScrollPos(Base::Handle(), win32::SB_VERT); }
};

using TestConsole = Probe<ConsoleWindow>;
using TestMainConsole = Probe<ConsoleMainWindow>;

class ConsoleTest : public HeadlessTest {
protected:
    // Creates, shows and sizes console to a client of w x h and paints it.
    template <class Console> void Open(Console& console, int w, int h)
    {
        ASSERT_EQ(console.Create(nullptr), 1);
        console.Show(win32::SW_SHOW);
        win32::test::ResizeClient(console.Handle(), w, h);
        Paint(console);
        ASSERT_EQ(console.Width(), w);
        ASSERT_EQ(console.Height(), h);
    }
    template <class Console> void Paint(Console& console)
    {
        win32::InvalidateRect(console.Handle(), nullptr, win32::FALSE);
        win32::test::PumpMessages();
    }
    static std::string Repeat(const std::string& word, int times)
    {
        std::string out;
        for (int i = 0; i < times; ++i) {
            out += (i > 0 ? " " : "") + word;
        }
        return out;
    }
};
