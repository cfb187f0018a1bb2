// The console's log file and memory dump.
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/FileStream.h"
#include "foundation/ScopedLock.h"
#include "window/ConsoleWindow.h"
#include "window/HexDump.h"
#include "window/TimeStamp.h"

namespace {

constexpr const char* LogFilePrefix = "Zorvan Teskel's console log - ";
constexpr int DirectoryBufferSize = 1024;
constexpr int FailedStyle = 3;
constexpr int SucceededStyle = 5;
// The lines go to the file in blocks of about this size, not one write each.
constexpr size_t WriteBlock = 64 * 1024;

constexpr const char* DumpFace = "ＭＳ ゴシック";
constexpr int DumpHeight = 16;
constexpr int DumpRow = 16;

// path := current directory + "/" + prefix + time stamp + ".log"; 0 when the
// current directory cannot be read into the buffer.
int BuildLogPath(TimeStamp& stamp, TextString& path)
{
    char directory[DirectoryBufferSize];
    win32::DWORD length = win32::GetCurrentDirectoryA(sizeof(directory), directory);
    TextString when;
    stamp.Format('-', ' ', '-', when);
    path.Assign(length > 0 && length < sizeof(directory) ? directory : "");
    path.Append("/");
    path.Append(LogFilePrefix);
    path.Append(when.data);
    path.Append(".log");
    return length > 0 && length < sizeof(directory) ? 1 : 0;
}

// Writes block and empties it; false when the file took fewer bytes.
bool Flush(FileStream& file, std::string& block)
{
    if (block.empty()) {
        return true;
    }
    int wanted = static_cast<int>(block.size());
    int written = file.Write(block.data(), wanted);
    block.clear();
    return written == wanted;
}

}  // namespace

void ConsoleWindow::SaveLog()
{
    ScopedLock guard(this);
    TimeStamp stamp;
    const int count = lines.count;
    TextString path;
    bool ok = BuildLogPath(stamp, path) != 0;
    FileStream file;
    const int flags = win32::_O_RDWR | win32::_O_BINARY | win32::_O_TRUNC;
    if (ok && file.OpenOrCreate(path.data, flags, win32::_S_IREAD | win32::_S_IWRITE) < 0) {
        ok = false;
    }
    if (ok) {
        std::string block;
        block.reserve(WriteBlock + 1024);
        for (int i = 0; i < count && ok; ++i) {
            const TextString& text = static_cast<ConsoleLine*>(lines.items[i])->text;
            block.append(text.data);
            block.append("\r\n");
            if (block.size() >= WriteBlock) {
                ok = Flush(file, block);
            }
        }
        ok = ok && Flush(file, block);
        // A close that fails may have lost what the system still buffered.
        ok = file.Close() == 0 && ok;
    }
    TextString report(path);
    report.Append(ok ? win32::LocalText(" : Save text success.") : win32::LocalText(" : Save text failed."));
    AddStyledLine(report.data, ok ? SucceededStyle : FailedStyle, nullptr);
}

void ConsoleWindow::DumpMemory(const void* address, int size, const char* dumpTitle)
{
    ScopedLock guard(this);
    TimeStamp stamp;
    if (dumpTitle != nullptr) {
        TextString when;
        stamp.Format('/', ' ', ':', when);
        TextString line("[");
        line.Append(when.data);
        line.Append("]  ");
        line.Append(dumpTitle);
        SetTextFont(DumpFace, DumpHeight, win32::RGB(255, 0, 0), 1);
        AddLine(line.data, nullptr);
    }
    // The high part is everything above the low 16 bits, so a 64-bit address shows whole.
    auto value = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address));
    char text[96];
    std::snprintf(text, sizeof(text), "Dump memory address is %04llX:%04llX.", value >> 16, value & 0xFFFF);
    SetTextFont(DumpFace, DumpHeight, win32::RGB(0, 0, 0), 1);
    AddLine(text, nullptr);
    std::snprintf(text, sizeof(text), "Dump memory size is %d byte.", size);
    SetTextFont(DumpFace, DumpHeight, win32::RGB(0, 0, 0), 1);
    AddLine(text, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(address);
    const int rows = size > 0 ? static_cast<int>((static_cast<long long>(size) + DumpRow - 1) / DumpRow) : 0;
    TextString row;
    for (int r = 0; r < rows; ++r) {
        row.Clear();
        int offset = DumpRow * r;
        FormatHexDump(bytes + offset, size - offset < DumpRow ? size - offset : DumpRow, row, DumpRow, offset);
        int length = row.Length();
        if (length > 0 && row.data[length - 1] == '\n') {
            row.Left(length - 1);
        }
        SetTextFont(DumpFace, DumpHeight, win32::RGB(0, 0, 0), 1);
        AddLine(row.data, nullptr);
    }
}
