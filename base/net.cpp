/*
 * Turns address texts into host, port and IPv4 values, and holds the socket logic that needs no
 * direct system call: deadline arithmetic, lookups with a time limit, and the bookkeeping of a
 * socket in use. listenTCP and dialTCP start the socket layer, split the text, resolve the host
 * where one is given and pass the addresses to netsys::listenOn or netsys::connectTo. SockState
 * guards a closed flag, a deadline per direction and counts of the calls inside with one mutex. A
 * blocking call brackets its work with enter and leave, so that close() can leave the release of
 * the socket to the last call out.
 */
#include "base/net.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <thread>

#include "base/net_sys.hpp"

namespace base {
namespace {

Error addrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view addr) {
  HostPort hp;
  std::string_view port;
  if (addr.starts_with('[')) {
    // "[::1]:47630" has its ']' at 4, so the host is the 3 characters from 1 and the port starts
    // at 6.
    auto close = addr.find(']');
    if (close == std::string_view::npos) return fail(addrError(addr, "missing ']'"));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return fail(addrError(addr, "missing port"));
    }
    hp.host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail(addrError(addr, "missing port"));
    // The last colon splits off the port, so a colon before it means a bare IPv6 address, where
    // "::1:80" could be read two ways.
    if (addr.substr(0, colon).find(':') != std::string_view::npos) {
      return fail(addrError(addr, "too many colons (an IPv6 host needs brackets)"));
    }
    hp.host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  // Catches brackets the split let through, as in "a]:80" or "[[::1]:80".
  if (hp.host.find_first_of("[]") != std::string::npos) {
    return fail(addrError(addr, "unexpected bracket"));
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so `end` short of the text's end rejects "80x". Five
  // digits reach 99999 at most, which fits `value` and leaves the range check to refuse 65536 and
  // up.
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535) {
    return fail(addrError(addr, "invalid port"));
  }
  hp.port = static_cast<std::uint16_t>(value);
  return hp;
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

std::string IPv4::str() const {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::optional<IPv4> parseIPv4(std::string_view s) {
  IPv4 ip;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    auto len = static_cast<std::size_t>(end - s.data());
    // A leading zero is refused because some parsers read such a number as octal; a lone "0"
    // passes.
    if (ec != std::errc() || len > 3 || v > 255 || (len > 1 && s.front() == '0')) {
      return std::nullopt;
    }
    ip.b[i] = static_cast<std::uint8_t>(v);
    s.remove_prefix(len);
  }
  // Text left after the fourth number, as in "1.2.3.4.5", makes the whole address invalid.
  if (!s.empty()) return std::nullopt;
  return ip;
}

IPv4 directedBroadcast(IPv4 addr, IPv4 mask) {
  IPv4 out;
  for (std::size_t i = 0; i < 4; ++i) {
    // ~ works on an int, so the cast cuts the result back to 8 bits. With mask byte 240 the
    // inverse is 15, and address byte 2 becomes 15.
    out.b[i] = static_cast<std::uint8_t>(addr.b[i] | static_cast<std::uint8_t>(~mask.b[i]));
  }
  return out;
}

namespace netsys {

bool passed(Deadline d) {
  return d && Clock::now() >= *d;
}

std::optional<milliseconds> timeLeft(Deadline d, milliseconds cap) {
  if (!d) return std::nullopt;
  // Rounded up, so that 0.4 ms left gives 1 and a wait does not end just before the deadline. A
  // deadline already past gives 0, not a negative number, which poll() would take as no limit.
  auto left = std::chrono::ceil<milliseconds>(*d - Clock::now());
  return std::clamp(left, milliseconds(0), cap);
}

Result<std::vector<SockAddr>> resolve(const std::string& host, std::uint16_t port, Family family,
                                      Kind kind, std::optional<milliseconds> limit) {
  // Three outcomes: an error, addresses for a numeric host, or an empty optional when the host is
  // a name. Numeric hosts are thus answered without a thread, whatever the limit.
  auto numeric = numericAddrs(host, port, family, kind);
  if (!numeric) return fail(numeric.error());
  if (*numeric) return std::move(**numeric);
  if (!limit) return namedAddrs(host, port, family, kind);
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<SockAddr>>> result;
  };
  // Shared with the thread because the caller may give up first: a system lookup cannot be
  // cancelled, so the thread runs on and stores its result in a Lookup that it still co-owns. For
  // the same reason it captures copies of the arguments.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port, family, kind] {
    auto addrs = namedAddrs(host, port, family, kind);
    std::lock_guard lock(lookup->mu);
    lookup->result = std::move(addrs);
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  // The predicate is tested before the first wait too, so a result stored before this thread gets
  // here is not missed.
  if (!lookup->cv.wait_for(lock, *limit, [&] { return lookup->result.has_value(); })) {
    return fail(wrap("lookup " + host, errTimeout));
  }
  return std::move(*lookup->result);
}

Result<SockAddr> datagramAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  // Asks for IPv4 alone, the family of the socket listenUDP makes. Without a limit, a name is
  // looked up on the calling thread for as long as the system takes.
  auto to = resolve(hp->host, hp->port, Family::IPv4, Kind::Datagram, std::nullopt);
  if (!to) return fail(to.error());
  if (to->empty()) return fail(Error("lookup " + hp->host + ": no IPv4 address"));
  return to->front();
}

void SockState::setDeadline(Dir dir, Deadline d) {
  bool waiting;
  {
    std::lock_guard lock(mu_);
    deadline_[dir] = d;
    waiting = inside_[dir] > 0;
  }
  // A call that enters later reads the new deadline itself.
  if (waiting) wake(dir);
}

// Only the first call has an effect. With no call inside, the socket is released at once;
// otherwise it is shut down, the waiters are woken and leave() releases it, so the descriptor is
// not closed, and its number not reused, under a running system call.
void SockState::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (users_ == 0) {
      release();
      return;
    }
    shutdown();
  }
  wake(kRead);
  wake(kWrite);
}

bool SockState::isClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// Reads both under one lock, so that a woken call sees a matching pair.
std::pair<bool, Deadline> SockState::current(Dir dir) {
  std::lock_guard lock(mu_);
  return {closed_, deadline_[dir]};
}

// Counts the caller in and hands it the deadline now in force. After true, leave() must follow
// exactly once; after false, nothing was counted and leave() must not be called.
bool SockState::enter(Dir dir, Deadline& deadline) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++users_;
  ++inside_[dir];
  deadline = deadline_[dir];
  return true;
}

void SockState::leave(Dir dir) {
  std::lock_guard lock(mu_);
  --inside_[dir];
  // The count drops first and without regard to closed_; the release happens here only when
  // close() found calls still inside.
  if (--users_ == 0 && closed_) release();
}

}  // namespace netsys

namespace {

using netsys::Family;
using netsys::Kind;

// Dialing the unspecified address means this computer.
bool unspecified(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

}  // namespace

Result<std::unique_ptr<Listener>> listenTCP(std::string_view addr) {
  if (auto st = netsys::startSockets(); !st) return fail(st.error());
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  if (hp->host.empty()) {
    // Both families on one socket where the system has IPv6; IPv4 alone otherwise.
    bool noIPv6 = false;
    auto l = netsys::listenOn(netsys::anyAddr(Family::IPv6, hp->port), true, noIPv6);
    // Falls back only when the system lacks IPv6. Another failure, such as a port in use, is
    // returned, so that it is not hidden by a listener on IPv4 alone.
    if (l || !noIPv6) return l;
    bool unused = false;
    return netsys::listenOn(netsys::anyAddr(Family::IPv4, hp->port), false, unused);
  }
  auto addrs =
      netsys::resolve(hp->host, hp->port, Family::Any, Kind::Stream, std::chrono::seconds(10));
  if (!addrs) return fail(addrs.error());
  if (addrs->empty()) return fail(Error("listen tcp " + std::string(addr) + ": no address"));
  bool unused = false;
  return netsys::listenOn(addrs->front(), false, unused);
}

Result<std::unique_ptr<Conn>> dialTCP(std::string_view addr, std::chrono::milliseconds limit) {
  // Taken before the lookup, so that its time counts too: with a limit of 5 s, a lookup of 2 s
  // leaves 3 s for all connection attempts together.
  auto deadline = Clock::now() + limit;
  if (auto st = netsys::startSockets(); !st) return fail(st.error());
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  std::string host = unspecified(hp->host) ? "127.0.0.1" : hp->host;
  auto addrs = netsys::resolve(host, hp->port, Family::Any, Kind::Stream, limit);
  if (!addrs) return fail(addrs.error());
  if (addrs->empty()) return fail(Error("lookup " + host + ": no address"));
  std::optional<Error> first;
  for (const auto& a : *addrs) {
    auto c = netsys::connectTo(a, deadline);
    if (c) return c;
    // The first address's error is the one reported when no address answers.
    if (!first) first = c.error();
    // The deadline is shared, so once it has passed the remaining addresses have no time left.
    if (isTimeout(c.error())) break;
  }
  return fail(*first);
}

Status setKeepAlive(Conn& c, std::chrono::seconds period) {
  // TCPConnBase marks the connections that have this option; a Conn of another type casts to null.
  auto* tcp = dynamic_cast<netsys::TCPConnBase*>(&c);
  if (tcp == nullptr) return fail("keep-alive: not a TCP connection");
  return tcp->keepAlive(period);
}

}  // namespace base
