// An application that runs the plain message loop until the quit message.
#pragma once

#include "window/ApplicationBase.h"

class GuiApplication : public ApplicationBase {
public:
    GuiApplication();
    int OnIdle(int idleCount) override;
};
