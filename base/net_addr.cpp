// Socket addresses and address lookup, the same on both systems.
#include <cstring>

#include "base/net.hpp"
#include "base/net_sockets.hpp"

namespace base::netsys {

const sockaddr* sa(const SockAddr& a) {
  return reinterpret_cast<const sockaddr*>(a.storage.data());
}

// Copies the whole storage whatever the family; `len` says how many of the bytes count when the
// address goes to bind() or connect().
SockAddr fromStorage(const sockaddr_storage& ss, SockLen len) {
  SockAddr a;
  std::memcpy(a.storage.data(), &ss, sizeof ss);
  a.len = static_cast<int>(len);
  return a;
}

// Gives "?" for a family other than IPv4 and IPv6, so the result is not sure to be an address that
// splitHostPort accepts.
std::string textOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    return joinHostPort(buf, ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::string host;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, in6.sin6_addr.s6_addr + 12, buf, sizeof buf);
      host = buf;
    } else {
      inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
      host = buf;
      if (in6.sin6_scope_id != 0) {
        // A link-local address is ambiguous without its interface: scope 2 named eth0 gives
        // "[fe80::1%eth0]:80". If the scope has no name, the zone is left out.
        if (std::string zone = zoneText(in6.sin6_scope_id); !zone.empty()) host += "%" + zone;
      }
    }
    return joinHostPort(host, ntohs(in6.sin6_port));
  }
  return "?";
}

std::string localAddrOf(SocketHandle s) {
  sockaddr_storage ss{};
  SockLen len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return textOf(ss);
}

std::string remoteAddrOf(SocketHandle s) {
  sockaddr_storage ss{};
  SockLen len = sizeof ss;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return textOf(ss);
}

// Returns getaddrinfo's own code, so that callers can tell "not a numeric host" from a failure.
// `out` is set on success only; the list is copied before it is freed.
int getAddrInfo(const std::string& host, std::uint16_t port, Family family, Kind kind, int flags,
                std::vector<SockAddr>& out) {
  addrinfo hints{};
  hints.ai_family = family == Family::IPv4   ? AF_INET
                    : family == Family::IPv6 ? AF_INET6
                                             : AF_UNSPEC;
  hints.ai_socktype = kind == Kind::Stream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = flags;
  std::string service = std::to_string(port);
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == 0) {
    out = fromAddrInfo(res);
    freeaddrinfo(res);
  }
  return rc;
}

std::string addrText(const SockAddr& a) {
  sockaddr_storage ss{};
  std::memcpy(&ss, a.storage.data(), sizeof ss);
  return textOf(ss);
}

SockAddr anyAddr(Family family, std::uint16_t port) {
  // Zeroed, so the fields not set below, such as the IPv6 scope, are 0. Ports go in network byte
  // order, hence htons.
  sockaddr_storage ss{};
  if (family == Family::IPv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(port);
    return fromStorage(ss, sizeof in6);
  }
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_ANY);
  in.sin_port = htons(port);
  return fromStorage(ss, sizeof in);
}

}  // namespace base::netsys
