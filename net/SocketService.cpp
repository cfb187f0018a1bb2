#include "net/SocketService.h"

int SocketService::SetPort(int portNumber, int networkOrder)
{
    port = networkOrder != 0 ? static_cast<win32::u_short>(portNumber & 0xFFFF)
                             : win32::htons(static_cast<win32::u_short>(portNumber));
    return LookUp();
}

int SocketService::LookUp()
{
    if (serviceName.Length() == 0) {
        return 0;
    }
    win32::servent* entry = win32::getservbyname(serviceName.data, protocolName.data);
    if (entry == nullptr) {
        return 0;
    }
    serviceName.Assign(entry->s_name);
    return 1;
}
