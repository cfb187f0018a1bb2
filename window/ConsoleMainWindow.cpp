#include "window/ConsoleMainWindow.h"

#include "window/ApplicationBase.h"

namespace {

constexpr int MainWindowLineLimit = 20000;

}  // namespace

ConsoleMainWindow::ConsoleMainWindow()
{
    if (ApplicationBase* application = GetApplication()) {
        application->GetTitle(title);
    }
    lineLimit = MainWindowLineLimit;
}

ConsoleMainWindow::~ConsoleMainWindow() = default;

int ConsoleMainWindow::FillCreateStruct(win32::CREATESTRUCTA& create)
{
    int result = Window::FillCreateStruct(create);
    create.style =
        static_cast<win32::LONG>(win32::WS_CAPTION | win32::WS_SYSMENU | win32::WS_THICKFRAME | win32::WS_VSCROLL);
    create.dwExStyle = 0;
    return result;
}

int ConsoleMainWindow::OnClose()
{
    // A thread waiting for a typed line holds the gate; the window stays then.
    if (inputGate.Lock(0) == 0) {
        return 0;
    }
    inputGate.Unlock();
    Hide();
    return 1;
}

void ConsoleMainWindow::OnSize(const win32::SIZE& size)
{
    ConsoleWindow::OnSize(size);
    if (current.wParam == win32::SIZE_MINIMIZED) {
        Hide();
    }
}
