#include "tests/fuzz/Listener.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Win32.h"
#include "tests/fuzz/Writer.h"

void FuzzCheck(bool condition, const char* target, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "%s fuzz: %s\n", target, what);
        std::abort();
    }
}

FuzzListener::FuzzListener(const char* name) : target(name)
{
    win32::WSADATA data{};
    FuzzCheck(win32::WSAStartup(0x0202, &data) == 0, target, "WSAStartup failed");
    FuzzCheck(socket.Create() != win32::INVALID_SOCKET, target, "no listening socket");
    win32::sockaddr_in address{};
    address.sin_family = static_cast<win32::SHORT>(win32::AF_INET);
    address.sin_addr.s_addr = win32::htonl(win32::INADDR_LOOPBACK);
    FuzzCheck(win32::bind(socket.Handle(), reinterpret_cast<const win32::sockaddr*>(&address), sizeof address) == 0,
              target, "bind failed");
    FuzzCheck(win32::listen(socket.Handle(), 16) == 0, target, "listen failed");
    int length = sizeof address;
    FuzzCheck(win32::getsockname(socket.Handle(), reinterpret_cast<win32::sockaddr*>(&address), &length) == 0, target,
              "getsockname failed");
    port = win32::ntohs(address.sin_port);
}

std::unique_ptr<TcpSocket> FuzzListener::Connect(std::size_t bytes, int* writer)
{
    *writer = OpenWriter(port, bytes);
    if (*writer < 0) {
        std::fprintf(stderr, "%s fuzz: connect to the listener: %s\n", target, std::strerror(-*writer));
        std::abort();
    }
    std::unique_ptr<TcpSocket> accepted = socket.Accept();
    FuzzCheck(accepted != nullptr, target, "accept failed");
    return accepted;
}
