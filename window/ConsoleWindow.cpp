// The console's line store, measuring, painting, scrolling and sizing.
#include "window/ConsoleWindow.h"

#include <algorithm>
#include <cstring>

#include "foundation/ScopedLock.h"

namespace {

constexpr const char* ConsoleClassName = "Zorvan Teskel's Console Window Ver 1.00";
constexpr const char* ConsoleTitle = "Zorvan Teskel's Console Window - (C) Zorvan Teskel";
constexpr int LinesGrowBy = 5000;
constexpr int HistoryGrowBy = 5;
constexpr int Margin = 2;
constexpr win32::UINT ConsoleTextFlags =
    win32::DT_WORDBREAK | win32::DT_EXPANDTABS | win32::DT_NOCLIP | win32::DT_NOPREFIX | win32::DT_EDITCONTROL;

constexpr const char* ProportionalFace = "ＭＳ Ｐゴシック";
constexpr const char* FixedFace = "ＭＳ ゴシック";

struct TextStyle {
    const char* face;
    int height;
    win32::COLORREF colour;
};

constexpr TextStyle TextStyles[] = {
    {ProportionalFace, 18, win32::RGB(0, 0, 0)},      {ProportionalFace, 22, win32::RGB(0, 0, 255)},
    {ProportionalFace, 22, win32::RGB(255, 0, 255)},  {ProportionalFace, 27, win32::RGB(255, 0, 0)},
    {ProportionalFace, 36, win32::RGB(255, 0, 0)},    {ProportionalFace, 22, win32::RGB(0, 160, 0)},
    {ProportionalFace, 22, win32::RGB(128, 128, 0)},  {FixedFace, 18, win32::RGB(128, 128, 128)},
    {ProportionalFace, 22, win32::RGB(255, 117, 51)}, {ProportionalFace, 22, win32::RGB(128, 128, 255)},
    {ProportionalFace, 27, win32::RGB(140, 0, 240)},
};
constexpr int TextStyleCount = static_cast<int>(sizeof(TextStyles) / sizeof(TextStyles[0]));

ConsoleLine* LineOf(const PtrArray& lines, int index)
{
    return static_cast<ConsoleLine*>(lines.items[index]);
}

}  // namespace

ConsoleWindow::ConsoleWindow()
    : lines(LinesGrowBy),
      history(HistoryGrowBy),
      inputReady(win32::TRUE, win32::FALSE),
      inputTaken(win32::TRUE, win32::FALSE),
      inputGate(1, 1)
{
    className.Assign(ConsoleClassName);
    title.Assign(ConsoleTitle);
}

ConsoleWindow::~ConsoleWindow()
{
    if (handle != nullptr) {
        win32::DestroyWindow(handle);
        handle = nullptr;
    }
}

const ConsoleLine* ConsoleWindow::LineAt(int index) const
{
    return index >= 0 && index < lines.count ? LineOf(lines, index) : nullptr;
}

const char* ConsoleWindow::HistoryAt(int index) const
{
    return index >= 0 && index < history.count ? static_cast<TextString*>(history.items[index])->data : nullptr;
}

int ConsoleWindow::FillCreateStruct(win32::CREATESTRUCTA& create)
{
    int result = Window::FillCreateStruct(create);
    create.style = static_cast<win32::LONG>(win32::WS_OVERLAPPEDWINDOW | win32::WS_VSCROLL);
    return result;
}

int ConsoleWindow::Create(win32::HINSTANCE newInstance)
{
    if (Window::Create(newInstance) == 0) {
        return 0;
    }
    ScopedLock guard(this);
    AcquireDC();
    memoryDc.Attach(win32::CreateCompatibleDC(dc));
    Bitmap bitmap(win32::CreateCompatibleBitmap(dc, win32::GetSystemMetrics(win32::SM_CXSCREEN),
                                                win32::GetSystemMetrics(win32::SM_CYSCREEN)));
    memoryDc.SelectBitmap(bitmap);
    ReleaseDC();
    SetTextStyle(1, 0);
    AppendLine("", nullptr);
    UpdateScrollBar();
    InvalidateAll(win32::TRUE);
    return 1;
}

void ConsoleWindow::SetTextFont(const char* face, int newHeight, win32::COLORREF colour, int force)
{
    if (face == nullptr) {
        face = "";
    }
    if (force != 0 || currentFormat.face.Equals(face) == 0 || newHeight != currentFormat.height) {
        Font font;
        font.Create(face, newHeight);
        // A font that cannot be made leaves the one in use selected.
        memoryDc.SelectFont(font);
        currentFormat.face.Assign(face);
        currentFormat.height = newHeight;
    }
    if (force != 0 || colour != currentFormat.colour) {
        if (memoryDc.Handle() != nullptr) {
            win32::SetTextColor(memoryDc.Handle(), colour);
        }
        currentFormat.colour = colour;
    }
}

void ConsoleWindow::SetTextFont(const TextFormat& format, int force)
{
    // The format may be the current one itself; copy the face first.
    TextString face(format.face);
    SetTextFont(face.data, format.height, format.colour, force);
}

void ConsoleWindow::SetTextStyle(int style, int force)
{
    if (style < 0 || style >= TextStyleCount) {
        return;
    }
    const TextStyle& row = TextStyles[style];
    SetTextFont(row.face, row.height, row.colour, force);
}

void ConsoleWindow::Measure(ConsoleLine& line)
{
    if (line.measuredWidth == width - Margin) {
        return;
    }
    SetTextFont(line.format, 0);
    // The layout alone: the same code path as drawing, so the height is the drawn one.
    win32::RECT rect{Margin, 0, width - Margin, height};
    line.height = win32::DrawTextA(memoryDc.Handle(), line.text.data, -1, &rect, ConsoleTextFlags | win32::DT_CALCRECT);
    line.measuredWidth = width - Margin;
}

int ConsoleWindow::AppendLine(const char* text, const char* command)
{
    auto* line = new ConsoleLine;
    line->text.Assign(text != nullptr && text[0] != '\0' ? text : " ");
    line->format.face.Assign(currentFormat.face);
    line->format.colour = currentFormat.colour;
    line->format.height = currentFormat.height;
    line->id = nextLineId;
    if (command != nullptr) {
        line->command.Assign(command);
    }
    Measure(*line);
    totalHeight += line->height;
    if (followEnd == 1) {
        scrollPosition = totalHeight;
    }
    int index = lines.Add(line);
    if (index > lineLimit) {
        RemoveOldestLines(lineLimit / 3);
    }
    std::int32_t id = nextLineId;
    nextLineId = static_cast<std::int32_t>(static_cast<std::uint32_t>(nextLineId) + 1u);
    if (nextLineId == 0) {
        nextLineId = 1;
    }
    return id;
}

void ConsoleWindow::MoveInputLineToEnd()
{
    if (inputLineId == 0) {
        return;
    }
    int index = 0;
    ConsoleLine* line = FindLine(inputLineId, &index);
    if (line == nullptr) {
        // Trimmed or removed: the next key that needs one makes a new one.
        inputLineId = 0;
        return;
    }
    TextString kept(line->text);
    TextFormat format;
    RemoveLine(inputLineId, &format);
    SetTextFont(format, 1);
    inputLineId = AppendLine(kept.data, nullptr);
    UpdateScrollBar();
    InvalidateAll(win32::TRUE);
}

int ConsoleWindow::AddLine(const char* text, const char* command)
{
    ScopedLock guard(this);
    int id = AppendLine(text, command);
    MoveInputLineToEnd();
    UpdateScrollBar();
    InvalidateAll(win32::TRUE);
    return id;
}

int ConsoleWindow::AddStyledLine(const char* text, int style, const char* command)
{
    ScopedLock guard(this);
    SetTextStyle(style, 0);
    return AddLine(text, command);
}

int ConsoleWindow::ReplaceLineAtEnd(int id, const char* text)
{
    ScopedLock guard(this);
    TextFormat format;
    // The text may be the removed line's own.
    TextString kept(text != nullptr ? text : "");
    if (RemoveLine(id, &format) == 0) {
        return 0;
    }
    SetTextFont(format, 1);
    int newId = AppendLine(kept.data, nullptr);
    UpdateScrollBar();
    InvalidateAll(win32::TRUE);
    return newId;
}

int ConsoleWindow::ReplaceLineText(int id, const char* text)
{
    ScopedLock guard(this);
    int index = 0;
    ConsoleLine* line = FindLine(id, &index);
    if (line == nullptr) {
        // Discarded by trimming: nothing to rewrite, and no other line is touched.
        return 0;
    }
    line->text.Assign(text != nullptr && text[0] != '\0' ? text : " ");
    int oldHeight = line->height;
    line->measuredWidth = -1;
    Measure(*line);
    totalHeight += line->height - oldHeight;
    if (followEnd == 1 || totalHeight < scrollPosition) {
        scrollPosition = LineBottom(index);
    }
    int following = followEnd;
    followEnd = 0;
    UpdateScrollBar();
    followEnd = following;
    InvalidateAll(win32::TRUE);
    return id;
}

int ConsoleWindow::RemoveLine(int id, TextFormat* format)
{
    int sum = 0;
    for (int i = 0; i < lines.count; ++i) {
        ConsoleLine* line = LineOf(lines, i);
        sum += line->height;
        if (line->id != id) {
            continue;
        }
        totalHeight -= line->height;
        if (sum < scrollPosition) {
            scrollPosition -= line->height;
        }
        if (format != nullptr) {
            format->face.Assign(line->format.face);
            format->colour = line->format.colour;
            format->height = line->format.height;
        }
        lines.RemoveAt(i);
        return 1;
    }
    return 0;
}

void ConsoleWindow::RemoveOldestLines(int count)
{
    // One move of the survivors for the whole block, not one per line.
    int removed = 0;
    while (lines.count - removed > 1 && count > 0) {
        ConsoleLine* oldest = LineOf(lines, removed);
        totalHeight -= oldest->height;
        if (oldest->height < scrollPosition) {
            scrollPosition -= oldest->height;
        }
        delete oldest;
        lines.items[removed] = nullptr;
        ++removed;
        --count;
    }
    if (removed == 0) {
        return;
    }
    std::memmove(lines.items, lines.items + removed, sizeof(void*) * static_cast<size_t>(lines.count - removed));
    std::fill(lines.items + lines.count - removed, lines.items + lines.count, nullptr);
    lines.count -= removed;
}

ConsoleLine* ConsoleWindow::FindLine(int id, int* index)
{
    for (int i = lines.count - 1; i >= 0; --i) {
        ConsoleLine* line = LineOf(lines, i);
        if (line->id == id) {
            if (index != nullptr) {
                *index = i;
            }
            return line;
        }
    }
    return nullptr;
}

int ConsoleWindow::LineBottom(int index)
{
    int last = std::min(index, lines.count - 1);
    int sum = 0;
    for (int i = 0; i <= last; ++i) {
        sum += LineOf(lines, i)->height;
    }
    return sum;
}

void ConsoleWindow::UpdateScrollBar()
{
    scrollMaximum = height + totalHeight;
    pageStep = static_cast<int>(height * 0.8);
    thumbFactor = 1;
    win32::SCROLLINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = win32::SIF_RANGE | win32::SIF_PAGE;
    info.nMin = 0;
    info.nMax = height + totalHeight;
    info.nPage = static_cast<win32::UINT>(height + 1);
    win32::SetScrollInfo(handle, win32::SB_VERT, &info, win32::TRUE);
    info.fMask = win32::SIF_POS;
    info.nPos = followEnd == 1 ? scrollMaximum : scrollPosition;
    win32::SetScrollInfo(handle, win32::SB_VERT, &info, win32::TRUE);
}

void ConsoleWindow::SetScrollPosition(int position)
{
    win32::SCROLLINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = win32::SIF_POS;
    info.nPos = position;
    win32::SetScrollInfo(handle, win32::SB_VERT, &info, win32::TRUE);
}

void ConsoleWindow::InvalidateAll(win32::BOOL erase)
{
    if (handle != nullptr) {
        win32::InvalidateRect(handle, nullptr, erase);
    }
}

int ConsoleWindow::AnchorIndex() const
{
    int sum = 0;
    for (int i = 0; i < lines.count; ++i) {
        sum += LineOf(lines, i)->height;
        if (sum >= scrollPosition) {
            return i;
        }
    }
    return lines.count - 1;
}

void ConsoleWindow::OnDraw(DeviceContext& paintDc)
{
    ScopedLock guard(this);
    win32::HDC memory = memoryDc.Handle();
    if (memory == nullptr) {
        return;
    }
    win32::BITMAP size{};
    win32::GetObjectA(win32::GetCurrentObject(memory, win32::OBJ_BITMAP), sizeof(size), &size);
    win32::RECT whole{0, 0, size.bmWidth, size.bmHeight};
    win32::FillRect(memory, &whole, static_cast<win32::HBRUSH>(win32::GetStockObject(win32::WHITE_BRUSH)));
    int anchor = AnchorIndex();
    if (anchor >= 0) {
        int bottom = height - scrollPosition + LineBottom(anchor);
        for (int i = anchor; i >= 0 && bottom > 0; --i) {
            ConsoleLine* line = LineOf(lines, i);
            SetTextFont(line->format, 0);
            win32::RECT rect{Margin, bottom - line->height, width - Margin, bottom};
            line->height = win32::DrawTextA(memory, line->text.data, -1, &rect, ConsoleTextFlags);
            line->measuredWidth = width - Margin;
            bottom -= line->height;
        }
    }
    win32::BitBlt(paintDc.Handle(), 0, 0, width, height, memory, 0, 0, win32::SRCCOPY);
}

int ConsoleWindow::OnVScroll(int code, int position, win32::HWND)
{
    ScopedLock guard(this);
    win32::SCROLLINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = win32::SIF_ALL;
    win32::GetScrollInfo(handle, win32::SB_VERT, &info);
    int p = info.nPos;
    int step = static_cast<int>(height * 0.1);
    switch (code) {
    case win32::SB_LINEUP:
        p -= step;
        break;
    case win32::SB_LINEDOWN:
        p += step;
        break;
    case win32::SB_PAGEUP:
        p -= pageStep;
        break;
    case win32::SB_PAGEDOWN:
        p += pageStep;
        break;
    case win32::SB_THUMBPOSITION:
        return 0;
    case win32::SB_THUMBTRACK:
        // The message carries 16 bits of the position; the bar keeps all of
        // it, so a document taller than 65535 pixels can be dragged through.
        p = thumbFactor * ((info.nTrackPos & 0xFFFF) == position ? info.nTrackPos : position);
        break;
    case win32::SB_TOP:
        p = 0;
        break;
    case win32::SB_BOTTOM:
        p = scrollMaximum;
        break;
    default:
        break;
    }
    p = std::clamp(p, 0, totalHeight);
    scrollPosition = p;
    SetScrollPosition(p);
    InvalidateAll(win32::FALSE);
    return 0;
}

void ConsoleWindow::OnSize(const win32::SIZE&)
{
    ScopedLock guard(this);
    if (width <= 4 || height == 0) {
        return;
    }
    int anchor = AnchorIndex();
    int remembered = totalHeight;
    int anchorBottom = scrollPosition;
    bool measured = false;
    totalHeight = 0;
    // Every line that is not laid out at this width, not only when the first
    // one is: lines added while minimised were measured at the 0 x 0 client.
    for (int i = 0; i < lines.count; ++i) {
        ConsoleLine* line = LineOf(lines, i);
        if (line->measuredWidth != width - Margin) {
            Measure(*line);
            measured = true;
        }
        if (i == anchor) {
            anchorBottom = totalHeight + line->height;
        }
        totalHeight += line->height;
    }
    if (measured) {
        scrollPosition = anchorBottom;
    } else {
        totalHeight = remembered;
    }
    UpdateScrollBar();
    SetScrollPosition(scrollPosition);
}

win32::LRESULT ConsoleWindow::OnEraseBackground()
{
    return 0;
}

int ConsoleWindow::Refresh()
{
    ScopedLock guard(this);
    win32::UpdateWindow(handle);
    scrollPosition = totalHeight;
    UpdateScrollBar();
    InvalidateAll(win32::TRUE);
    return 1;
}
