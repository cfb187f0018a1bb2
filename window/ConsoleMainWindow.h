// The console that serves as an application's main window: it carries the
// application's title, keeps up to 20000 lines, and hides itself instead of
// closing or minimising, so its lines stay.
#pragma once

#include "window/ConsoleWindow.h"

class ConsoleMainWindow : public ConsoleWindow {
public:
    ConsoleMainWindow();
    ~ConsoleMainWindow() override;

    int FillCreateStruct(win32::CREATESTRUCTA& create) override;
    int OnClose() override;
    void OnSize(const win32::SIZE& size) override;
};
