// Tells the tests whether another client holds the pointer and the keyboard,
// as a menu does once it has taken them: exit code 0 when both are held, 1
// when not, 2 without a display. Whatever it gets itself it gives back at once.
#include <X11/Xlib.h>

int main()
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return 2;
    const Window root = DefaultRootWindow(d);
    const int keyboard = XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    const int pointer = XGrabPointer(d, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (keyboard == GrabSuccess)
        XUngrabKeyboard(d, CurrentTime);
    if (pointer == GrabSuccess)
        XUngrabPointer(d, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return keyboard == AlreadyGrabbed && pointer == AlreadyGrabbed ? 0 : 1;
}
