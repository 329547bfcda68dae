// Between the portable network code (net.cpp) and each system's sockets (net_posix.cpp,
// net_windows.cpp): what the system files provide, and what is the same on every system
// (resolving with a time limit, the state every socket keeps). Only the network code includes it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/net.hpp"

namespace base::netsys {

using std::chrono::milliseconds;

// A socket address as the system's sockaddr_storage holds it, and its length.
struct SockAddr {
  alignas(16) std::array<unsigned char, 128> storage{};
  int len = 0;
};

// The addresses of a getaddrinfo() result (an addrinfo list of either system).
template <typename AddrInfo>
std::vector<SockAddr> fromAddrInfo(const AddrInfo* list) {
  std::vector<SockAddr> out;
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(SockAddr::storage)) continue;
    SockAddr a;
    std::memcpy(a.storage.data(), ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<int>(ai->ai_addrlen);
    out.push_back(a);
  }
  return out;
}

enum class Family { Any, IPv4, IPv6 };
enum class Kind { Stream, Datagram };

// --- Provided by each system's file.

// Starts the system's socket library once; every call gives the first call's outcome.
Status startSockets();
// The addresses of a numeric host ("127.0.0.1", "::1"); nothing when the host is no number.
Result<std::optional<std::vector<SockAddr>>> numericAddrs(const std::string& host,
                                                          std::uint16_t port, Family family,
                                                          Kind kind);
// The addresses of a host name from the system's resolver, which may take long.
Result<std::vector<SockAddr>> namedAddrs(const std::string& host, std::uint16_t port, Family family,
                                         Kind kind);
// "ip:port"; IPv4-mapped IPv6 addresses as plain IPv4, other IPv6 addresses in brackets.
std::string addrText(const SockAddr& a);
// The wildcard address of IPv4 or IPv6 at `port`.
SockAddr anyAddr(Family family, std::uint16_t port);
// A TCP listener on `a`; dualStack takes IPv4 connections on an IPv6 socket too. `noFamily`
// tells a failure because the system lacks the address's family.
Result<std::unique_ptr<Listener>> listenOn(const SockAddr& a, bool dualStack, bool& noFamily);
// A TCP connection to `a`, made before `deadline`.
Result<std::unique_ptr<Conn>> connectTo(const SockAddr& a, Clock::time_point deadline);

// --- The same on every system (net.cpp).

bool passed(Deadline d);
// The time until `d`, rounded up so that a wait never ends early, at most `cap`; nothing
// without a deadline.
std::optional<milliseconds> timeLeft(Deadline d, milliseconds cap);

// Resolves host and port. A name lookup that takes longer than `limit` fails with a time-out;
// the lookup itself finishes on a thread of its own.
Result<std::vector<SockAddr>> resolve(const std::string& host, std::uint16_t port, Family family,
                                      Kind kind, std::optional<milliseconds> limit);
// The first IPv4 address of "host:port", for sending a datagram.
Result<SockAddr> datagramAddr(std::string_view addr);

// A TCP connection whose keep-alive probes can be turned on.
class TCPConnBase : public Conn {
 public:
  virtual Status keepAlive(std::chrono::seconds period) = 0;
};

enum Dir { kRead = 0, kWrite = 1 };

// What every socket keeps besides its system handle: a deadline per direction, whether it was
// closed, and how many calls are inside. close() ends the connection for the peer and wakes the
// waiting calls; the handle is released at once when no call is inside, else by the last one out,
// so that the port is free again.
class SockState {
 public:
  SockState(const SockState&) = delete;
  SockState& operator=(const SockState&) = delete;

  void setDeadline(Dir dir, Deadline d);
  void close();
  bool isClosed();
  // Whether the socket is closed, and the deadline of `dir`, read together.
  std::pair<bool, Deadline> current(Dir dir);

 protected:
  SockState() = default;
  ~SockState() = default;

  // Wakes a call that waits in `dir`.
  virtual void wake(Dir dir) = 0;
  // Ends the connection for the peer while calls are inside.
  virtual void shutdown() = 0;
  // Releases the system handle; called once, with the state's lock held.
  virtual void release() = 0;

  // A call going in: false when the socket is closed, else the deadline of `dir` in `deadline`.
  bool enter(Dir dir, Deadline& deadline);
  void leave(Dir dir);
  struct Leave {
    SockState* s;
    Dir dir;
    ~Leave() { s->leave(dir); }
  };

 private:
  std::mutex mu_;
  bool closed_ = false;
  int users_ = 0;
  int inside_[2] = {};  // calls inside, by direction: only those need waking
  Deadline deadline_[2];
};

}  // namespace base::netsys
