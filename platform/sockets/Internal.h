// Shared by the sources of the sockets part; not for use outside it.
#pragma once

namespace win32::sockets {

bool IsStarted();
int ErrorFromErrno(int error);

}  // namespace win32::sockets
