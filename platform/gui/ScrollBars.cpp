// Scroll-bar state of a window's non-client bars. The position is kept within
// min .. max - (page - 1), as the bar shows a page of that size.
#include <algorithm>

#include "platform/gui/Backend.h"
#include "platform/gui/WindowState.h"

namespace win32 {

using namespace gui;

namespace {

void Clamp(ScrollState& s)
{
    if (s.max < s.min)
        s.max = s.min;
    UINT range = static_cast<UINT>(s.max - s.min) + 1;
    if (s.page > range)
        s.page = range;
    int top = s.max - std::max(static_cast<int>(s.page) - 1, 0);
    s.pos = std::clamp(s.pos, s.min, std::max(top, s.min));
    if (!s.tracking)
        s.track = s.pos;
}

bool ValidBar(int bar)
{
    return bar == SB_HORZ || bar == SB_VERT;
}

}  // namespace

int SetScrollInfo(HWND hwnd, int bar, LPCSCROLLINFO info, BOOL redraw)
{
    if (info == nullptr || info->cbSize != sizeof(SCROLLINFO) || !ValidBar(bar))
        return 0;
    int pos;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return 0;
        ScrollState& s = w->scroll[bar];
        if (info->fMask & SIF_RANGE) {
            s.min = info->nMin;
            s.max = info->nMax;
        }
        if (info->fMask & SIF_PAGE)
            s.page = info->nPage;
        if (info->fMask & SIF_POS)
            s.pos = info->nPos;
        Clamp(s);
        pos = s.pos;
    }
    if (redraw)
        TheBackend().WindowChanged(hwnd);
    return pos;
}

BOOL GetScrollInfo(HWND hwnd, int bar, LPSCROLLINFO info)
{
    if (info == nullptr || info->cbSize != sizeof(SCROLLINFO) || !ValidBar(bar))
        return FALSE;
    std::lock_guard<std::mutex> lock(User().mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w)
        return FALSE;
    const ScrollState& s = w->scroll[bar];
    if (info->fMask & SIF_RANGE) {
        info->nMin = s.min;
        info->nMax = s.max;
    }
    if (info->fMask & SIF_PAGE)
        info->nPage = s.page;
    if (info->fMask & SIF_POS)
        info->nPos = s.pos;
    if (info->fMask & SIF_TRACKPOS)
        info->nTrackPos = s.track;
    return TRUE;
}

int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw)
{
    SCROLLINFO si{sizeof(SCROLLINFO), SIF_POS, 0, 0, 0, 0, 0};
    if (!GetScrollInfo(hwnd, bar, &si))
        return 0;
    int old = si.nPos;
    si.nPos = pos;
    SetScrollInfo(hwnd, bar, &si, redraw);
    return old;
}

int GetScrollPos(HWND hwnd, int bar)
{
    SCROLLINFO si{sizeof(SCROLLINFO), SIF_POS, 0, 0, 0, 0, 0};
    return GetScrollInfo(hwnd, bar, &si) ? si.nPos : 0;
}

}  // namespace win32
