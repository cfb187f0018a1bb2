// Base class of the one application object of the process, and the
// library's entry point. The object is static: its constructor runs before
// the entry point and records it as the process's application object. The
// entry point (WinMain) stores its arguments here, then by the run mode
// runs Init, one of the two message loops (or RunOnce) and Exit, and returns
// the quit message's code (noLoopExitCode when Init returned 0). The main
// thread is this object's WorkerThread part; no thread is started for it.
#pragma once

#include "foundation/Lockable.h"
#include "foundation/LockedInt.h"
#include "foundation/ProcessHandles.h"
#include "foundation/TextString.h"
#include "foundation/WorkerThread.h"
#include "platform/Win32.h"

class ApplicationBase : public ProcessHandles, public WorkerThread, public CriticalSectionLock {
public:
    // What the entry point runs.
    enum RunModeValue { IdleLoopMode = 0, MessageLoopMode = 1, RunOnceMode = 2 };

    ApplicationBase();
    ~ApplicationBase() override;

    // Hook for showing a block of memory; shows nothing here.
    virtual void DumpMemory(const void* address, int length);
    // Calls OnIdle(0) once and returns its result.
    virtual int RunOnce();
    // The plain message loop: ends on the quit message or a retrieval failure.
    virtual void RunMessageLoop(win32::MSG& message);
    // The same, calling OnIdle whenever no message waits; ends also when
    // OnIdle returns 0.
    virtual void RunIdleLoop(win32::MSG& message);
    // Idle processing; a non-zero result lets the idle loop go on.
    virtual int OnIdle(int idleCount) = 0;

    // Sets the title to the library's notice line; returns 1.
    int Init() override;

    // A message box without owner; a null caption means the title. Returns
    // the button that closed it.
    int ShowMessageBox(const char* text, const char* caption, win32::UINT style);

    // A copy of the title, taken under the application lock.
    void GetTitle(TextString& out);
    void SetTitle(const char* text);

    win32::HINSTANCE GetInstanceHandle() const { return instance; }

    // The entry point's arguments, stored under the application lock.
    win32::HINSTANCE instance = nullptr;
    win32::HINSTANCE previousInstance = nullptr;
    const char* commandLine = nullptr;
    int showCommand = 0;
    LockedInt runMode;
    TextString title;
    int NormalLogSwitch = 1;
    int SystemLogSwitch = 1;
    // The exit code when Init returns 0 and no loop runs: a failed start is
    // a failure (1) unless Init says otherwise (it answered and is done).
    int noLoopExitCode = 1;
};

// The application object, null before it is built and after it is gone.
ApplicationBase* GetApplication();
// The application's module instance, null without an application object.
win32::HINSTANCE GetInstanceHandle();

// Shows an error box (task-modal, no owner, the application's title as
// caption) with each given text on a line of its own when condition is 0.
void ReportIfFalse(int condition, const char* text1 = nullptr, const char* text2 = nullptr, const char* text3 = nullptr,
                   const char* text4 = nullptr, const char* text5 = nullptr, const char* text6 = nullptr);
