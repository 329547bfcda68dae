// The BSD socket calls that POSIX and Windows share, for the two systems' socket files and
// net_addr.cpp: the system headers, socket addresses and their text, address lookup. Only those
// files include it.
#pragma once

#ifdef _WIN32
// The order matters: winsock2.h before windows.h, ws2tcpip.h before the helper headers.
#include <winsock2.h>

#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net_sys.hpp"

namespace base::netsys {

#ifdef _WIN32
using SocketHandle = SOCKET;
using SockLen = int;
#else
using SocketHandle = int;
using SockLen = socklen_t;
#endif

static_assert(sizeof(sockaddr_storage) <= sizeof(SockAddr::storage));

const sockaddr* sa(const SockAddr& a);
SockAddr fromStorage(const sockaddr_storage& ss, SockLen len);
// "ip:port"; IPv4-mapped IPv6 addresses as plain IPv4, other IPv6 addresses in brackets with
// their zone.
std::string textOf(const sockaddr_storage& ss);
std::string localAddrOf(SocketHandle s);
std::string remoteAddrOf(SocketHandle s);
// getaddrinfo into `out`; returns its result code.
int getAddrInfo(const std::string& host, std::uint16_t port, Family family, Kind kind, int flags,
                std::vector<SockAddr>& out);

// --- What differs, provided by each system's file.
// An IPv6 zone as text: the interface's name on POSIX, its number on Windows.
std::string zoneText(std::uint32_t scope);
// The error of a failed lookup with getaddrinfo's result code.
Error lookupError(std::string_view host, int rc);

}  // namespace base::netsys
