// The time a log file is saved or a dump is shown: captured once, broken down
// in local time, and written as 1999-12-31 23-59-58 or 1999/12/31 23:59:58.
#pragma once

#include <ctime>

#include "foundation/TextString.h"

class TimeStamp {
public:
    TimeStamp();

    // year, month, day, hour, minute, second with the given separators; 1.
    int Format(char dateSeparator, char middleSeparator, char timeSeparator, TextString& out);

    std::time_t captured;
    std::tm local;
};
