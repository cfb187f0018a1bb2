// The session lines of a program without a display, written to a descriptor
// (standard output) as they are finished: an ordinary line when it is added,
// a running statistics line once, with its last text, when its transfer
// ends. On a terminal each line is drawn in its session's colour; black, the
// colour of every eleventh session, is left to the terminal's own text colour
// so that it shows on a dark background too. The lines go through an
// OutputQueue, so a reader that does not keep up costs lines, never time.
#pragma once

#include <map>
#include <string>

#include "app/OutputQueue.h"
#include "foundation/Lockable.h"
#include "platform/Win32.h"

class LineEcho {
public:
    LineEcho(int descriptor, int coloured);
    LineEcho(const LineEcho&) = delete;
    LineEcho& operator=(const LineEcho&) = delete;
    ~LineEcho();

    void WriteLine(const char* line, win32::COLORREF colour);
    // A line of the program's own, without colour.
    void WritePlain(const std::string& line);
    // A line that will be rewritten until EndRewritten(id).
    void StartRewritten(int id, const char* line, win32::COLORREF colour);
    void Rewrite(int id, const char* line);
    void EndRewritten(int id);
    // Writes the lines still waiting for their end (the program is stopping).
    void Flush();
    // 1 when every line has reached the descriptor within timeoutMs.
    int Drain(win32::DWORD timeoutMs);

private:
    struct Pending {
        std::string text;
        win32::COLORREF colour;
    };
    // Lock held by the caller.
    void Emit(const std::string& line, win32::COLORREF colour);

    int coloured;
    CriticalSectionLock lock;
    std::map<int, Pending> pending;
    OutputQueue output;
};
