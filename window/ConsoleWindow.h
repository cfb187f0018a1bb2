// The text console: a top-level window with a vertical scroll bar that shows
// a list of lines, each in its own font and colour, word-wrapped to the
// client width and stacked from the bottom edge upwards like a terminal.
//
// The model. Each line caches the height its text wraps to, with the width it
// was measured at. The document is the lines one above the other; the scroll
// position is the document position (pixels below the top of the oldest line)
// that lies at the bottom edge of the client area, so following the end means
// scroll position == total height. The scroll bar models one empty client
// height followed by the text, so its position is the same number.
//
// Any thread may add or rewrite lines: every operation that says "locks"
// takes the window's lock (re-entrant, also held by the window procedure for
// every message), changes the line store and invalidates the window; the GUI
// thread repaints from a screen-sized off-screen bitmap under the same lock.
// The other operations expect the caller to hold the lock. A writer holds the
// lock from its SetTextStyle / SetTextFont to the end of its AddLine, since
// the current format is shared by all writers and by painting.
//
// Keys, the input line and the history live in ConsoleInput.cpp; the log file
// and the memory dump in ConsoleLog.cpp.
#pragma once

#include "foundation/Event.h"
#include "foundation/Lockable.h"
#include "foundation/PtrArray.h"
#include "foundation/TextString.h"
#include "window/ConsoleLine.h"
#include "window/DeviceContext.h"
#include "window/TextFormat.h"
#include "window/Window.h"

class ConsoleWindow : public Window {
public:
    ConsoleWindow();
    ~ConsoleWindow() override;

    // Creates the (hidden) window, the off-screen surface and the first blank
    // line in style 1. 1 on success, 0 when the window cannot be created.
    int Create(win32::HINSTANCE newInstance) override;
    int FillCreateStruct(win32::CREATESTRUCTA& create) override;

    int OnClose() override;
    void OnKeyDown(win32::WPARAM wParam, win32::LPARAM lParam) override;
    void OnLButtonDblClk() override;
    void OnSize(const win32::SIZE& size) override;
    void OnChar(win32::WPARAM wParam) override;
    int OnVScroll(int code, int position, win32::HWND bar) override;
    win32::LRESULT OnEraseBackground() override;
    void OnDraw(DeviceContext& paintDc) override;
    int Refresh() override;

    // Puts the line's command into the input; the new input line id, or 0
    // when the line has no command.
    virtual int RecallCommand(ConsoleLine* line);
    // Every line entered while no thread waits for input; does nothing here.
    virtual int OnInputLine(const char* text);
    // Shows size bytes at address as header lines and hex-dump rows. Locks.
    virtual void DumpMemory(const void* address, int size, const char* title);

    // Lock held by the caller. force re-creates the font and re-sets the colour.
    void SetTextFont(const char* face, int height, win32::COLORREF colour, int force);
    // Styles 0 to 10; other numbers change nothing. Lock held by the caller.
    void SetTextStyle(int style, int force);

    // Locks. Append a line (null or empty text: " ") in the current format;
    // the new line's id. command may be null.
    int AddLine(const char* text, const char* command = nullptr);
    int AddStyledLine(const char* text, int style, const char* command = nullptr);
    // Locks. Rewrites a line in place and re-anchors the view on it; id, or 0
    // (and nothing changes) when no line has that id.
    int ReplaceLineText(int id, const char* text);
    // Locks. Removes the line and appends text in its format; the new id, or 0.
    int ReplaceLineAtEnd(int id, const char* text);

    // Lock held by the caller.
    int RemoveLine(int id, TextFormat* format);
    void RemoveOldestLines(int count);
    ConsoleLine* FindLine(int id, int* index);
    int LineBottom(int index);
    void UpdateScrollBar();

    // Locks. Writes every line into a new file in the current directory and
    // reports the outcome as a green or red line.
    void SaveLog();

    // Shows the prompt and the input as the input line; its new id, or 0.
    int ShowInputLine();
    // For a thread that waits for a typed line (never the window's own
    // thread, which must go on handling the keys): takes the input gate,
    // waits up to timeout for Enter and copies the entered text. 1 when a
    // line came; the line is also shown and kept in the history.
    int ReadInputLine(TextString& out, win32::DWORD timeout);

    // Read-only views, lock held by the caller.
    int LineCount() const { return lines.count; }
    const ConsoleLine* LineAt(int index) const;
    int TotalHeight() const { return totalHeight; }
    int ScrollPosition() const { return scrollPosition; }
    int InputLineId() const { return inputLineId; }
    const TextString& Input() const { return input; }
    int HistoryCount() const { return history.count; }
    const char* HistoryAt(int index) const;
    int HistoryCursor() const { return historyCursor; }
    const TextFormat& CurrentFormat() const { return currentFormat; }
    win32::HDC MemoryDC() const { return memoryDc.Handle(); }

    // 1: every added line moves the view to the end (F1 toggles it).
    int followEnd = 1;
    // 0: lines are never discarded; otherwise a line appended at an index
    // above the limit discards the oldest limit / 3.
    int lineLimit = 0;

protected:
    void SetTextFont(const TextFormat& format, int force);
    // Measures at the current client width unless measured there already.
    void Measure(ConsoleLine& line);
    // AddLine's steps without locking, input line or scroll bar: make,
    // measure, follow, append, trim, next id. Returns the new id.
    int AppendLine(const char* text, const char* command);
    // Moves the input line behind the newest line.
    void MoveInputLineToEnd();
    // The line at the bottom edge of the view; -1 when there are none.
    int AnchorIndex() const;
    void InvalidateAll(win32::BOOL erase);
    void SetScrollPosition(int position);

    // Keys (ConsoleInput.cpp).
    void EnsureInputLine();
    void BuildDisplayText(TextString& out) const;
    void EnterLine();
    void ShowEnteredLine();
    void RemoveLastCharacter();

    PtrArray lines;  // of ConsoleLine, oldest first
    DeviceContext memoryDc;
    int scrollMaximum = 0;
    int pageStep = 0;
    int thumbFactor = 1;
    int scrollPosition = 0;
    int totalHeight = 0;
    int inputLineId = 0;
    std::int32_t nextLineId = 1;
    TextFormat currentFormat;
    int characterAllowed = 0;
    PtrArray history;  // of TextString, oldest first
    int historyCursor = 0;
    TextString input;
    Event inputReady;
    Event inputTaken;
    TextString prompt;
    char maskCharacter = 0;
    SemaphoreLock inputGate;
};
