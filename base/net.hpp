// Network: TCP listeners and connections with deadlines, UDP sockets, interfaces and addresses.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace base {

// Addresses are texts "host:port"; an IPv6 host is written in brackets, "[::1]:47630".
struct HostPort {
  std::string host;  // without brackets; may be empty (":47630")
  std::uint16_t port = 0;
};
// Splits "host:port" or "[v6]:port". The port must be a decimal number from 0 to 65535.
Result<HostPort> splitHostPort(std::string_view addr);
// "host:port", with the host in brackets when it holds a colon.
std::string joinHostPort(std::string_view host, std::uint16_t port);

// An IPv4 address or mask in network order.
struct IPv4 {
  std::array<std::uint8_t, 4> b{};
  std::string str() const;  // dotted decimal
  friend bool operator==(const IPv4&, const IPv4&) = default;
};
// Strict dotted decimal: four numbers 0 to 255, no leading zeros, no spaces.
std::optional<IPv4> parseIPv4(std::string_view s);
// The address with every host bit set: 10.1.2.3 / 255.255.0.0 gives 10.1.255.255.
IPv4 directedBroadcast(IPv4 addr, IPv4 mask);

struct InterfaceAddr {
  IPv4 addr;
  IPv4 mask;
};
struct NetInterface {
  std::string name;
  std::vector<InterfaceAddr> addrs;  // IPv4 only; never empty
};
// The interfaces that are up, can broadcast and are not loopback, each with its IPv4 addresses.
Result<std::vector<NetInterface>> broadcastInterfaces();

// Accepts TCP connections. close() may be called from any thread; it interrupts a blocked
// accept(), which then fails with errClosed, and releases the port.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<Conn>> accept() = 0;
  // The address really bound, as "ip:port" (the chosen port when 0 was asked for).
  virtual std::string addr() const = 0;
  virtual void close() = 0;
};

// Listens on "host:port". An empty host (":47630") means every interface, IPv6 and IPv4 where
// the system allows both; "127.0.0.1:0" a free loopback port. A port in use by another program
// fails: the suite relies on that to exclude a second instance.
Result<std::unique_ptr<Listener>> listenTCP(std::string_view addr);

// Connects to "host:port" (a name or an IP address; an empty or unspecified host means this
// computer). Fails with an error that isTimeout recognises once `limit` has passed.
Result<std::unique_ptr<Conn>> dialTCP(std::string_view addr, std::chrono::milliseconds limit);

// Turns TCP keep-alive probes on for a connection made by dialTCP or a Listener: the first after
// `period` of silence, then one every `period`. Fails for any other kind of Conn.
Status setKeepAlive(Conn& c, std::chrono::seconds period);

// What receiveFrom got: the datagram's length and its sender as "ip:port" ("[v6]:port").
struct Datagram {
  std::size_t size = 0;
  std::string from;
};

// A UDP socket. receiveFrom() runs on one thread at a time; sendTo(), the deadline and close()
// may be called from any thread.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // Sends one datagram to "host:port" (an IPv4 address or a name that resolves to one).
  virtual Status sendTo(ByteView data, std::string_view addr) = 0;
  // Blocks for one datagram. A datagram larger than `buf` fails (its bytes are lost) with an
  // error that is neither errClosed nor a time-out; after close() it fails with errClosed.
  virtual Result<Datagram> receiveFrom(MutableBytes buf) = 0;
  virtual void setReadDeadline(Deadline d) = 0;
  virtual void close() = 0;
  virtual std::string localAddr() const = 0;
};

// A UDP socket bound to `port` (0: any free port) on every IPv4 interface, allowed to broadcast.
Result<std::unique_ptr<UDPConn>> listenUDP(std::uint16_t port);

}  // namespace base
