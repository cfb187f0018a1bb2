// The program's entry point: the platform layer's main calls it after the
// static application object has been built.
#include "foundation/ScopedLock.h"
#include "window/ApplicationBase.h"

int WinMain(win32::HINSTANCE instance, win32::HINSTANCE previousInstance, win32::LPSTR commandLine, int showCommand)
{
    ApplicationBase* app = GetApplication();
    if (app == nullptr)
        return 0;
    {
        ScopedLock guard(app, win32::INFINITE);
        app->instance = instance;
        app->previousInstance = previousInstance;
        app->commandLine = commandLine;
        app->showCommand = showCommand;
    }
    win32::MSG message{};
    const int mode = app->runMode.Get();
    switch (mode) {
    case ApplicationBase::IdleLoopMode:
    case ApplicationBase::MessageLoopMode:
        if (app->Init() == 0) {
            app->Exit();
            return app->noLoopExitCode;
        }
        if (mode == ApplicationBase::IdleLoopMode)
            app->RunIdleLoop(message);
        else
            app->RunMessageLoop(message);
        app->Exit();
        break;
    case ApplicationBase::RunOnceMode:
        if (app->Init() != 0)
            app->RunOnce();
        return app->Exit();
    default:
        return 0;
    }
    return message.message == win32::WM_QUIT ? static_cast<int>(message.wParam) : 0;
}
