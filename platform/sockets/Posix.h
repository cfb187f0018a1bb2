// Internal to the sockets part of the layer, and included first by its sources: WinSock's
// values under names that POSIX macros cannot reach, then the POSIX headers. After this
// header, AF_INET, SOL_SOCKET, ... are the POSIX macros; WinSock's values are ws::...
#pragma once

#include "platform/sockets/WinSock.h"

namespace win32::ws {
constexpr int afInet = win32::AF_INET;
constexpr int afInet6 = win32::AF_INET6;
constexpr int afUnspec = win32::AF_UNSPEC;
constexpr int sockStream = win32::SOCK_STREAM;
constexpr int sockDgram = win32::SOCK_DGRAM;
constexpr int ipprotoIp = win32::IPPROTO_IP;
constexpr int ipprotoTcp = win32::IPPROTO_TCP;
constexpr int ipprotoUdp = win32::IPPROTO_UDP;
constexpr int ipprotoIpv6 = win32::IPPROTO_IPV6;
constexpr int ipv6V6Only = win32::IPV6_V6ONLY;
constexpr int aiPassive = win32::AI_PASSIVE;
constexpr int aiCanonName = win32::AI_CANONNAME;
constexpr int aiNumericHost = win32::AI_NUMERICHOST;
constexpr int solSocket = win32::SOL_SOCKET;
constexpr int soReuseAddr = win32::SO_REUSEADDR;
constexpr int soKeepAlive = win32::SO_KEEPALIVE;
constexpr int soLinger = win32::SO_LINGER;
constexpr int soSndBuf = win32::SO_SNDBUF;
constexpr int soRcvBuf = win32::SO_RCVBUF;
constexpr int soSndTimeo = win32::SO_SNDTIMEO;
constexpr int soError = win32::SO_ERROR;
constexpr int soType = win32::SO_TYPE;
constexpr int tcpNoDelay = win32::TCP_NODELAY;
constexpr int msgOob = win32::MSG_OOB;
constexpr int msgPeek = win32::MSG_PEEK;
constexpr int msgDontRoute = win32::MSG_DONTROUTE;
constexpr int sdReceive = win32::SD_RECEIVE;
constexpr int sdSend = win32::SD_SEND;
constexpr int sdBoth = win32::SD_BOTH;
constexpr win32::u_long inaddrNone = win32::INADDR_NONE;
constexpr win32::u_int fdSetSize = win32::FD_SETSIZE;
}  // namespace win32::ws

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
