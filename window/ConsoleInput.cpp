// The console's keys, input line and history. The input line is an ordinary
// line in style 0 that AddLine keeps as the newest line; Enter turns it into
// an ordinary line and either hands the text to OnInputLine or, when a thread
// waits in ReadInputLine (it holds the input gate), to that thread.
#include <algorithm>

#include "foundation/ScopedLock.h"
#include "window/ConsoleWindow.h"

namespace {

constexpr win32::DWORD HandOffPollMs = 50;

}  // namespace

void ConsoleWindow::BuildDisplayText(TextString& out) const
{
    out.Assign(prompt);
    if (maskCharacter == 0) {
        out.Append(input.data);
        return;
    }
    for (int i = input.Length(); i > 0; --i) {
        out.AppendChar(maskCharacter);
    }
}

void ConsoleWindow::EnsureInputLine()
{
    if (inputLineId == 0) {
        inputLineId = AddStyledLine("", 0, nullptr);
    }
}

int ConsoleWindow::ShowInputLine()
{
    ScopedLock guard(this);
    TextString display;
    BuildDisplayText(display);
    EnsureInputLine();
    return ReplaceLineAtEnd(inputLineId, display.data);
}

void ConsoleWindow::RemoveLastCharacter()
{
    // A whole UTF-8 sequence: one byte would leave a broken character behind.
    int end = input.Length();
    int start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(input.data[start]) & 0xC0) == 0x80 && end - start < 4) {
        --start;
    }
    unsigned char lead = static_cast<unsigned char>(input.data[start]);
    int expected = lead < 0x80  ? 1
        : (lead & 0xE0) == 0xC0 ? 2
        : (lead & 0xF0) == 0xE0 ? 3
        : (lead & 0xF8) == 0xF0 ? 4
                                : 0;
    if (expected != end - start) {
        // Not one well-formed sequence at the end: take one byte only.
        start = end - 1;
    }
    input.Left(start);
}

void ConsoleWindow::OnKeyDown(win32::WPARAM wParam, win32::LPARAM)
{
    ScopedLock guard(this);
    characterAllowed = 0;
    switch (static_cast<int>(wParam)) {
    case win32::VK_BACK:
        if (input.Length() > 0) {
            RemoveLastCharacter();
            inputLineId = ShowInputLine();
        }
        break;
    case win32::VK_RETURN:
        EnterLine();
        break;
    case win32::VK_ESCAPE:
        input.Clear();
        inputLineId = ShowInputLine();
        break;
    case win32::VK_PRIOR:
        OnVScroll(win32::SB_PAGEUP, 0, nullptr);
        break;
    case win32::VK_NEXT:
        OnVScroll(win32::SB_PAGEDOWN, 0, nullptr);
        break;
    case win32::VK_HOME:
        OnVScroll(win32::SB_BOTTOM, 0, nullptr);
        break;
    case win32::VK_UP:
        if (history.count > 0) {
            input.Assign(HistoryAt(historyCursor));
            inputLineId = ShowInputLine();
            if (historyCursor > 0) {
                --historyCursor;
            }
        }
        break;
    case win32::VK_DOWN:
        if (history.count > 0) {
            input.Assign(HistoryAt(historyCursor));
            inputLineId = ShowInputLine();
            if (historyCursor < history.count - 1) {
                ++historyCursor;
            }
        }
        break;
    case win32::VK_F1:
        followEnd = followEnd == 0 ? 1 : 0;
        break;
    case win32::VK_F12:
        SaveLog();
        break;
    default:
        characterAllowed = 1;
        break;
    }
}

void ConsoleWindow::OnChar(win32::WPARAM wParam)
{
    ScopedLock guard(this);
    if (characterAllowed == 0) {
        return;
    }
    input.AppendChar(static_cast<char>(wParam));
    inputLineId = ShowInputLine();
}

void ConsoleWindow::ShowEnteredLine()
{
    EnsureInputLine();
    TextString display;
    BuildDisplayText(display);
    ReplaceLineAtEnd(inputLineId, display.data);
    for (int i = 0; i < history.count; ++i) {
        if (static_cast<TextString*>(history.items[i])->Equals(input.data) != 0) {
            history.RemoveAt(i);
            break;
        }
    }
    historyCursor = history.Add(new TextString(input));
}

void ConsoleWindow::EnterLine()
{
    if (inputGate.Lock(0) == 0) {
        // A reader holds the gate: hand the line over and wait until it took it.
        // Should the reader give up meanwhile, the gate turns free and the line
        // is entered as if nobody had waited.
        win32::ResetEvent(inputTaken.handle);
        win32::SetEvent(inputReady.handle);
        bool taken = false;
        for (;;) {
            if (win32::WaitForSingleObject(inputTaken.handle, HandOffPollMs) == win32::WAIT_OBJECT_0) {
                taken = true;
                break;
            }
            if (inputGate.Lock(0) != 0) {
                win32::ResetEvent(inputReady.handle);
                taken = win32::WaitForSingleObject(inputTaken.handle, 0) == win32::WAIT_OBJECT_0;
                if (taken) {
                    inputGate.Unlock();
                }
                break;
            }
        }
        if (taken) {
            ShowEnteredLine();
            input.Clear();
            inputLineId = 0;
            return;
        }
    }
    ShowEnteredLine();
    TextString entered(input);
    OnInputLine(entered.data);
    input.Clear();
    inputLineId = 0;
    inputGate.Unlock();
}

int ConsoleWindow::ReadInputLine(TextString& out, win32::DWORD timeout)
{
    if (inputGate.Lock(timeout) == 0) {
        return 0;
    }
    int got = 0;
    if (win32::WaitForSingleObject(inputReady.handle, timeout) == win32::WAIT_OBJECT_0) {
        // The GUI thread holds the window lock and waits for inputTaken, so
        // the input is not changing while it is copied.
        out.Assign(input);
        win32::ResetEvent(inputReady.handle);
        win32::SetEvent(inputTaken.handle);
        got = 1;
    }
    inputGate.Unlock();
    return got;
}

void ConsoleWindow::OnLButtonDblClk()
{
    ScopedLock guard(this);
    if (lines.count == 0) {
        return;
    }
    int pointer =
        static_cast<int>(win32::HIWORD(static_cast<win32::DWORD_PTR>(current.lParam))) - height + scrollPosition;
    int sum = 0;
    ConsoleLine* picked = static_cast<ConsoleLine*>(lines.items[lines.count - 1]);
    for (int i = 0; i < lines.count; ++i) {
        auto* line = static_cast<ConsoleLine*>(lines.items[i]);
        sum += line->height;
        if (sum >= pointer) {
            picked = line;
            break;
        }
    }
    RecallCommand(picked);
}

int ConsoleWindow::RecallCommand(ConsoleLine* line)
{
    ScopedLock guard(this);
    if (line == nullptr || line->command.Length() == 0) {
        return 0;
    }
    TextString command(line->command);
    input.Assign(command);
    EnsureInputLine();
    inputLineId = ReplaceLineAtEnd(inputLineId, command.data);
    return inputLineId;
}

int ConsoleWindow::OnInputLine(const char*)
{
    return 0;
}

int ConsoleWindow::OnClose()
{
    // The plain console stays open; the answer tells whether a reader waits.
    if (inputGate.Lock(0) == 0) {
        return 0;
    }
    inputGate.Unlock();
    return 1;
}
