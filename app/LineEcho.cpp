#include "app/LineEcho.h"

#include <cstdio>

#include "foundation/ScopedLock.h"

LineEcho::LineEcho(int descriptor, int isColoured) : coloured(isColoured), output(descriptor, "standard output")
{
}

LineEcho::~LineEcho()
{
    Flush();
}

void LineEcho::WriteLine(const char* line, win32::COLORREF colour)
{
    ScopedLock guard(lock);
    Emit(line, colour);
}

void LineEcho::WritePlain(const std::string& line)
{
    output.Put(line + "\n");
}

void LineEcho::StartRewritten(int id, const char* line, win32::COLORREF colour)
{
    ScopedLock guard(lock);
    pending[id] = Pending{line, colour};
}

void LineEcho::Rewrite(int id, const char* line)
{
    ScopedLock guard(lock);
    const auto found = pending.find(id);
    if (found != pending.end()) {
        found->second.text.assign(line);
    }
}

void LineEcho::EndRewritten(int id)
{
    ScopedLock guard(lock);
    const auto found = pending.find(id);
    if (found == pending.end()) {
        return;
    }
    Emit(found->second.text, found->second.colour);
    pending.erase(found);
}

void LineEcho::Flush()
{
    ScopedLock guard(lock);
    for (const auto& [id, line] : pending) {
        Emit(line.text, line.colour);
    }
    pending.clear();
}

int LineEcho::Drain(win32::DWORD timeoutMs)
{
    return output.Drain(timeoutMs);
}

void LineEcho::Emit(const std::string& line, win32::COLORREF colour)
{
    std::string out;
    if (coloured != 0 && colour != win32::RGB(0, 0, 0)) {
        char start[32];
        std::snprintf(start, sizeof start, "\x1b[38;2;%u;%u;%um", win32::GetRValue(colour), win32::GetGValue(colour),
                      win32::GetBValue(colour));
        out = start + line + "\x1b[0m\n";
    } else {
        out = line + "\n";
    }
    output.Put(out);
}
