#pragma once

#include "platform/Types.h"

namespace win32 {
}  // namespace win32
