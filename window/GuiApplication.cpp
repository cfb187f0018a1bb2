#include "window/GuiApplication.h"

GuiApplication::GuiApplication()
{
    runMode.Set(MessageLoopMode);
}

int GuiApplication::OnIdle(int)
{
    return 1;
}
