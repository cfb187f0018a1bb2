#include "window/ApplicationBase.h"

#include <atomic>

#include "foundation/ScopedLock.h"

namespace {

std::atomic<ApplicationBase*> application{nullptr};

constexpr const char* LibraryNotice = "Zorvan Teskel's window library - (c) Zorvan Teskel";

// One step of both loops: 1 when a message was dispatched, 0 on the quit message
// or a retrieval failure, which is reported.
int DispatchNextMessage(win32::MSG& message)
{
    const win32::BOOL result = win32::GetMessageA(&message, nullptr, 0, 0);
    if (result == -1) {
        ReportIfFalse(0, win32::LocalText("GetMessage returned an error."));
        return 0;
    }
    if (result == 0)
        return 0;
    win32::TranslateMessage(&message);
    win32::DispatchMessageA(&message);
    return 1;
}

}  // namespace

ApplicationBase::ApplicationBase()
{
    TakeHandles(win32::GetCurrentProcess(), win32::GetCurrentThread());
    TakeThread(win32::GetCurrentThread(), win32::GetCurrentThreadId());
    application.store(this);
    runMode.Set(IdleLoopMode);
}

ApplicationBase::~ApplicationBase()
{
    // Pseudo-handles stand for the caller and are never closed.
    process = nullptr;
    thread = nullptr;
    handle = nullptr;
    threadId = 0;
    ApplicationBase* self = this;
    application.compare_exchange_strong(self, nullptr);
}

void ApplicationBase::DumpMemory(const void*, int)
{
}

int ApplicationBase::RunOnce()
{
    return OnIdle(0);
}

void ApplicationBase::RunMessageLoop(win32::MSG& message)
{
    for (;;) {
        if (DispatchNextMessage(message) == 0)
            return;
    }
}

void ApplicationBase::RunIdleLoop(win32::MSG& message)
{
    int idleCount = 0;
    for (;;) {
        if (win32::PeekMessageA(&message, nullptr, 0, 0, win32::PM_NOREMOVE) != 0) {
            if (DispatchNextMessage(message) == 0)
                return;
            continue;
        }
        if (OnIdle(idleCount) == 0)
            return;
        ++idleCount;
        win32::Sleep(0);
    }
}

int ApplicationBase::Init()
{
    SetTitle(LibraryNotice);
    return 1;
}

int ApplicationBase::ShowMessageBox(const char* text, const char* caption, win32::UINT style)
{
    TextString ownCaption;
    if (caption == nullptr) {
        GetTitle(ownCaption);
        caption = ownCaption.data;
    }
    return win32::MessageBoxA(nullptr, text, caption, style);
}

void ApplicationBase::GetTitle(TextString& out)
{
    ScopedLock guard(this, win32::INFINITE);
    out.Assign(title);
}

void ApplicationBase::SetTitle(const char* text)
{
    ScopedLock guard(this, win32::INFINITE);
    title.Assign(text);
}

ApplicationBase* GetApplication()
{
    return application.load();
}

win32::HINSTANCE GetInstanceHandle()
{
    ApplicationBase* app = GetApplication();
    return app != nullptr ? app->GetInstanceHandle() : nullptr;
}

void ReportIfFalse(int condition, const char* text1, const char* text2, const char* text3, const char* text4,
                   const char* text5, const char* text6)
{
    if (condition != 0)
        return;
    TextString text;
    for (const char* part : {text1, text2, text3, text4, text5, text6}) {
        if (part == nullptr)
            continue;
        text.Append(part);
        text.Append("\n");
    }
    constexpr win32::UINT style = win32::MB_OK | win32::MB_ICONERROR | win32::MB_TASKMODAL;
    ApplicationBase* app = GetApplication();
    if (app != nullptr) {
        app->ShowMessageBox(text.data, nullptr, style);
    } else {
        win32::MessageBoxA(nullptr, text.data, "", style);
    }
}
