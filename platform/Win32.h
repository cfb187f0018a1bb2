// The one header that code above the platform layer includes. Everything it
// declares lives in namespace win32, because several socket names (socket,
// bind, recv, select) are also POSIX names with other types; callers qualify
// their calls (win32::recv) so the boundary stays visible.
#pragma once

#include "platform/Types.h"
#include "platform/gui/Gdi.h"
#include "platform/gui/Shell.h"
#include "platform/gui/User.h"
#include "platform/kernel/Crt.h"
#include "platform/kernel/Kernel.h"
#include "platform/registry/Registry.h"
#include "platform/sockets/WinSock.h"
