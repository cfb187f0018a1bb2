#include "platform/gui/x11/PixelWriter.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/gui/x11/Connection.h"

namespace win32::gui::x11 {

namespace {

bool attachFailed = false;

int NoteAttachError(Display*, XErrorEvent*)
{
    attachFailed = true;
    return 0;
}

}  // namespace

PixelWriter::PixelWriter(Connection& c, Drawable target, Visual* visual, int depth)
    : c_(c),
      target_(target),
      visual_(visual),
      depth_(depth),
      gc_(XCreateGC(c.display(), target, 0, nullptr)),
      shmOk_(c.HasShm())
{
}

PixelWriter::~PixelWriter()
{
    FreeSegment();
    XFreeGC(c_.display(), gc_);
}

void PixelWriter::FreeSegment()
{
    if (shmImage_ == nullptr)
        return;
    XShmDetach(c_.display(), &shm_);
    XSync(c_.display(), False);
    shmdt(shm_.shmaddr);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
}

bool PixelWriter::EnsureSegment(int w, int h)
{
    if (shmImage_ != nullptr && shmImage_->width >= w && shmImage_->height >= h)
        return true;
    int width = shmImage_ ? std::max(w, shmImage_->width) : w;
    int height = shmImage_ ? std::max(h, shmImage_->height) : h;
    FreeSegment();
    Display* d = c_.display();
    shmImage_ = XShmCreateImage(d, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (shmImage_ == nullptr)
        return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shmImage_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
        XDestroyImage(shmImage_);
        shmImage_ = nullptr;
        return false;
    }
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shmImage_->data = shm_.shmaddr;
    shm_.readOnly = False;
    // A server on another machine (or in another IPC namespace) cannot attach.
    attachFailed = false;
    XSync(d, False);
    auto previous = XSetErrorHandler(NoteAttachError);
    XShmAttach(d, &shm_);
    XSync(d, False);
    XSetErrorHandler(previous);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (attachFailed) {
        shmdt(shm_.shmaddr);
        shmImage_->data = nullptr;
        XDestroyImage(shmImage_);
        shmImage_ = nullptr;
        return false;
    }
    return true;
}

void PixelWriter::Put(const std::uint32_t* pixels, int stride, int sx, int sy, int dx, int dy, int w, int h)
{
    if (w <= 0 || h <= 0)
        return;
    Display* d = c_.display();
    if (shmOk_ && !EnsureSegment(w, h))
        shmOk_ = false;
    if (shmOk_) {
        const int line = shmImage_->bytes_per_line;
        for (int y = 0; y < h; ++y)
            std::memcpy(shmImage_->data + static_cast<size_t>(y) * line,
                        pixels + static_cast<size_t>(sy + y) * stride + sx, static_cast<size_t>(w) * 4);
        XShmPutImage(d, target_, gc_, shmImage_, 0, 0, dx, dy, static_cast<unsigned>(w), static_cast<unsigned>(h),
                     False);
        // The segment is reused by the next put: wait until the server has read it.
        XSync(d, False);
        return;
    }
    XImage* image = XCreateImage(d, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels)),
                                 static_cast<unsigned>(stride), static_cast<unsigned>(sy + h), 32, stride * 4);
    if (image == nullptr)
        return;
    XPutImage(d, target_, gc_, image, sx, sy, dx, dy, static_cast<unsigned>(w), static_cast<unsigned>(h));
    image->data = nullptr;  // the caller's buffer
    XDestroyImage(image);
    XSync(d, False);
}

}  // namespace win32::gui::x11
