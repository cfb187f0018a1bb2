// Base class of every window of the library. One Win32 window belongs to one
// Window object: the library's window procedure finds the object through the
// window's user-data slot (stored at the creation message) and turns each
// message into a call of a virtual handler (OnMessage is the one dispatch
// table), holding the window's lock for the whole dispatch. Messages that
// arrive before the creation message go to the default window procedure.
//
// The object must outlive its window: the class that creates the window
// destroys it; this destructor does not.
#pragma once

#include "foundation/Lockable.h"
#include "foundation/TextString.h"
#include "platform/Win32.h"
#include "window/Point.h"

class DeviceContext;

class Window : public CriticalSectionLock {
public:
    Window();
    ~Window() override;

    win32::HWND Handle() const { return handle; }
    int Width() const { return width; }
    int Height() const { return height; }

    // Registers the class (once per class name) and creates the window,
    // hidden. A null instance keeps the one stored. 1 when the window exists.
    virtual int Create(win32::HINSTANCE newInstance);
    virtual int FillWindowClass(win32::WNDCLASSEXA& windowClass);
    virtual int FillCreateStruct(win32::CREATESTRUCTA& create);
    virtual win32::LRESULT OnMessage(win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam);

    // Handlers; the dispatch table in OnMessage says what each result means.
    virtual int OnCreate(win32::CREATESTRUCTA* create);
    virtual int OnClose();
    virtual void OnActivate(win32::WPARAM wParam, win32::LPARAM lParam);
    virtual void OnSetFocus();
    virtual void OnKillFocus();
    virtual void OnCommand(win32::WPARAM wParam, win32::LPARAM lParam);
    virtual void OnKeyDown(win32::WPARAM wParam, win32::LPARAM lParam);
    virtual void OnPaint();
    virtual void OnRButtonDown();
    virtual void OnLButtonDown();
    virtual void OnLButtonDblClk();
    virtual void OnMouseMove(const Point& point);
    virtual void OnSize(const win32::SIZE& size);
    virtual void OnChar(win32::WPARAM wParam);
    virtual int OnDestroy();
    virtual int OnVScroll(int code, int position, win32::HWND bar);
    virtual int OnHScroll(int code, int position, win32::HWND bar);
    virtual win32::LRESULT OnEraseBackground();
    virtual void OnTimer(win32::WPARAM id);
    virtual int OnQueryEndSession();
    virtual win32::LRESULT OnDefault(win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam);
    virtual void OnDraw(DeviceContext& dc);

    virtual void AcquireDC();
    virtual void ReleaseDC();
    virtual int Refresh();

    void Show(int showCommand);
    void Hide();
    void Post(win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam);

    // The one window procedure of every class the library registers.
    static win32::LRESULT WindowProcedure(win32::HWND window, win32::UINT message, win32::WPARAM wParam,
                                          win32::LPARAM lParam);

protected:
    // The message being dispatched, stored before every dispatch.
    struct CurrentMessage {
        win32::HWND window = nullptr;
        win32::UINT message = 0;
        win32::WPARAM wParam = 0;
        win32::LPARAM lParam = 0;
    };

    win32::HWND handle = nullptr;
    win32::HDC dc = nullptr;
    win32::HINSTANCE instance = nullptr;
    TextString className;
    int x = 0;
    int y = 0;
    TextString title;
    CurrentMessage current;
    int width = 640;
    int height = 480;
};
