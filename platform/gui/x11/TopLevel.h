// A program window as a top-level X window: title, class, icon and frame hints
// from the window's state, map and unmap for show and hide, the client surface
// put on screen (only the part a paint changed), the vertical scroll bar drawn
// in the window beside the client area, and the user's keys, mouse, frame
// buttons and size changes turned into messages through the input unit.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <vector>

#include "platform/gui/x11/Connection.h"
#include "platform/gui/x11/FrameScrollBar.h"
#include "platform/gui/x11/PixelWriter.h"

namespace win32::gui::x11 {

class TopLevel : public EventTarget {
public:
    TopLevel(Connection& connection, HWND hwnd);
    ~TopLevel() override;
    TopLevel(const TopLevel&) = delete;
    TopLevel& operator=(const TopLevel&) = delete;

    Window xid() const { return window_; }
    // Title, icon, frame hints, size and scroll bar from the window's state.
    void Sync();
    // Mapped, unmapped or iconic as the window's state says.
    void SyncShown();
    // The client surface's area (all of it for null) to the screen.
    void Present(const RECT* area);
    void Activate();
    void Handle(XEvent& event) override;

private:
    void SetHints(DWORD style, const std::string& title, const std::string& className);
    void SetIcon(HICON icon);
    void DrawScrollBar();
    void OnButton(XButtonEvent& e, bool press);
    void OnMotion(XMotionEvent& e);
    void OnConfigure(XConfigureEvent& e);
    void OnState();
    void BarPress(int y);
    void BarRepeat(int code);
    void StopBar();
    bool HasBar() const { return hasBar_; }

    Connection& c_;
    HWND hwnd_;
    Window window_;
    std::unique_ptr<PixelWriter> writer_;
    bool hasBar_ = false;
    bool dblclks_ = false;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
    bool mapped_ = false;  // as we asked
    bool iconic_ = false;  // as the window manager says
    std::string title_;
    HICON icon_ = nullptr;
    DWORD style_ = 0;
    BarPart pressed_ = BarPart::Nowhere;
    int dragOffset_ = 0;
    int dragPos_ = 0;
    int barY_ = 0;  // where the pointer holds an arrow or the track
    std::vector<std::uint32_t> barPixels_;
};

}  // namespace win32::gui::x11
