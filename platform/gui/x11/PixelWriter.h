// Puts 32-bit pixels from memory into an X drawable: through a shared-memory
// image when the server has MIT-SHM (one copy into the segment, no socket
// traffic for the pixels), else through XPutImage straight from the caller's
// buffer. Either way the call returns once the server holds the pixels.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

namespace win32::gui::x11 {

class Connection;

class PixelWriter {
public:
    PixelWriter(Connection& connection, Drawable target, Visual* visual, int depth);
    ~PixelWriter();
    PixelWriter(const PixelWriter&) = delete;
    PixelWriter& operator=(const PixelWriter&) = delete;

    // Copies the w x h block at (sx, sy) of pixels (stride pixels a row) to (dx, dy).
    void Put(const std::uint32_t* pixels, int stride, int sx, int sy, int dx, int dy, int w, int h);
    bool UsesShm() const { return shmOk_; }

private:
    bool EnsureSegment(int w, int h);
    void FreeSegment();

    Connection& c_;
    Drawable target_;
    Visual* visual_;
    int depth_;
    GC gc_;
    bool shmOk_;
    XShmSegmentInfo shm_{};
    XImage* shmImage_ = nullptr;
};

}  // namespace win32::gui::x11
