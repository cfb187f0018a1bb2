// MessageBoxA: the box itself belongs to the backend; its modal loop keeps the
// calling thread's messages flowing.
#include "platform/gui/Backend.h"
#include "platform/gui/MessageQueue.h"

namespace win32 {
namespace gui {

std::vector<int> BoxButtons(UINT type)
{
    switch (type & 0x0F) {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    default:
        return {IDOK};
    }
}

int DefaultBoxButton(UINT type)
{
    std::vector<int> buttons = BoxButtons(type);
    size_t index = (type >> 8) & 0x0F;
    return index < buttons.size() ? buttons[index] : buttons[0];
}

}  // namespace gui

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    gui::ModalLoop loop(gui::CurrentQueue());
    return gui::TheBackend().ShowMessageBox(owner, text ? text : "", caption ? caption : "Error", type, loop);
}

}  // namespace win32
