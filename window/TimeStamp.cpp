#include "window/TimeStamp.h"

#include <cstdio>

#include "platform/Win32.h"

TimeStamp::TimeStamp() : captured(std::time(nullptr)), local{}
{
    if (const std::tm* broken = win32::localtime(&captured)) {
        local = *broken;
    }
}

int TimeStamp::Format(char dateSeparator, char middleSeparator, char timeSeparator, TextString& out)
{
    if (const std::tm* broken = win32::localtime(&captured)) {
        local = *broken;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%04d%c%02d%c%02d%c%02d%c%02d%c%02d", local.tm_year + 1900, dateSeparator,
                  local.tm_mon + 1, dateSeparator, local.tm_mday, middleSeparator, local.tm_hour, timeSeparator,
                  local.tm_min, timeSeparator, local.tm_sec);
    out.Assign(text);
    return 1;
}
