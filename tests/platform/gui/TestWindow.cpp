#include "tests/platform/gui/TestWindow.h"

namespace guitest {

using namespace win32;

const char* TestClassName()
{
    return "ZorvanGuiTestWindow";
}

TestWindow::TestWindow(DWORD style, int width, int height, HBRUSH background)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = &TestWindow::Proc;
    wc.hbrBackground = background;
    wc.lpszClassName = TestClassName();
    RegisterClassExA(&wc);  // the second registration fails harmlessly
    hwnd_ = CreateWindowExA(0, TestClassName(), "test", style, 10, 10, width, height, nullptr, nullptr, nullptr, this);
}

TestWindow::~TestWindow()
{
    if (IsWindow(hwnd_))
        DestroyWindow(hwnd_);
}

std::vector<Recorded> TestWindow::Messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

int TestWindow::Count(UINT message) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& m : messages_)
        n += m.message == message;
    return n;
}

int TestWindow::CountTimer(WPARAM id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& m : messages_)
        n += m.message == WM_TIMER && m.wParam == id;
    return n;
}

void TestWindow::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

LRESULT TestWindow::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
        self = static_cast<TestWindow*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (self == nullptr)
        return DefWindowProcA(hwnd, message, wParam, lParam);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.push_back(Recorded{message, wParam, lParam});
    }
    LRESULT result = 0;
    if (self->handler && self->handler(message, wParam, lParam, &result))
        return result;
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace guitest
