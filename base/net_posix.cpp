// Sockets on POSIX: non-blocking descriptors, poll() with one eventfd per direction that a
// deadline change or close() signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "base/net.hpp"
#include "base/net_sockets.hpp"
#include "base/net_sys.hpp"

namespace base {
namespace netsys {

// EAI_SYSTEM means that the reason is in errno, so this must be called before another system call
// can overwrite it.
Error lookupError(std::string_view host, int rc) {
  std::string text = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
  return Error("lookup " + std::string(host) + ": " + text);
}

// Empty when the scope has no interface, for instance because it has been removed; textOf then
// omits the zone.
std::string zoneText(std::uint32_t scope) {
  char name[IF_NAMESIZE] = {};
  return if_indextoname(scope, name) != nullptr ? name : "";
}

namespace {

// Milliseconds for poll() until `d`, never ending early; -1 for none.
int pollTimeout(Deadline d) {
  // The cap keeps the count well within int. In Sock::run a longer wait is made of several polls,
  // since the loop checks the deadline again after each.
  auto left = timeLeft(d, milliseconds(60'000));
  return left ? static_cast<int>(left->count()) : -1;
}

// A non-blocking socket that blocking calls wait on with poll(), with one eventfd per direction
// that wakes its waiter.
class Sock final : public SockState {
 public:
  // Takes ownership of `fd`. A constructor cannot return an error, so a failed eventfd stays as -1
  // for ready() to report.
  explicit Sock(int fd) : fd_(fd) {
    for (auto& w : wake_) w = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Sock() {
    // Closes the socket first and the eventfds last, because close() may still signal them. No
    // call may be inside any more, as the members are about to go.
    close();
    for (int w : wake_) {
      if (w >= 0) ::close(w);
    }
  }

  // Must succeed before the socket is used: without its eventfd a waiter could not be woken. The
  // errno reported is the current one, so ask right after construction.
  Status ready() const {
    for (int w : wake_) {
      if (w < 0) return fail(errnoError("eventfd", errno));
    }
    return {};
  }

  // Runs `op` (a non-blocking system call returning -1 and errno on failure) until it does not
  // report EAGAIN, waiting for `events` in between. `what` names the operation in errors.
  template <typename Op>
  auto run(Dir dir, short events, std::string_view what, Op op) -> Result<decltype(op(0))> {
    Deadline deadline;
    if (!enter(dir, deadline)) return fail(wrap(std::string(what), errClosed));
    // Calls leave() on each way out below, which is also what releases the descriptor if close()
    // came in the meantime.
    Leave leave{this, dir};
    for (;;) {
      // Tested before the operation, so a deadline already past fails the call even if data is
      // waiting.
      if (passed(deadline)) return fail(wrap(std::string(what), errTimeout));
      auto n = op(fd_);
      if (n >= 0) return n;
      // Saved at once, because the calls that follow may change errno.
      int err = errno;
      // Comes before the look at `err`: close() shuts the socket down, and the failure this causes
      // must be reported as errClosed.
      if (isClosed()) return fail(wrap(std::string(what), errClosed));
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return fail(errnoError(what, err));
      // Waits for the socket or for a signal from setDeadline() or close(), whichever comes first.
      pollfd p[2] = {{fd_, events, 0}, {wake_[dir], POLLIN, 0}};
      if (poll(p, 2, pollTimeout(deadline)) < 0 && errno != EINTR) {
        return fail(errnoError("poll", errno));
      }
      // Empties the eventfd, or the next poll would return at once. This has to precede current():
      // the other way round, a deadline set between the two would have its signal swallowed and
      // its value missed.
      if (p[1].revents != 0) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_[dir], &v, sizeof v);
      }
      bool closed;
      std::tie(closed, deadline) = current(dir);
      if (closed) return fail(wrap(std::string(what), errClosed));
    }
  }

  // Runs f(fd) unless the socket is closed.
  template <typename F>
  Status with(F f) {
    // Enters as a reader without using the deadline; being counted in is what keeps the descriptor
    // open while f runs.
    Deadline unused;
    if (!enter(kRead, unused)) return fail(errClosed);
    Leave leave{this, kRead};
    return f(fd_);
  }

 private:
  void wake(Dir dir) override {
    // Adds to the eventfd's counter, which stays readable until drained. A signal sent just before
    // the waiter reaches poll() is therefore not lost.
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_[dir], &one, sizeof one);
  }
  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
  // SockState calls this with its mutex held and no call inside. The eventfds stay open until
  // destruction, since close() on another thread may still write to them.
  void release() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  // Indexed by Dir, so a new read deadline does not disturb a blocked writer.
  int wake_[2];
};

class TCPConn final : public TCPConnBase {
 public:
  // The addresses are read once, while the socket is open, so that localAddr() and remoteAddr()
  // still answer after close().
  explicit TCPConn(int fd) : sock_(fd), local_(localAddrOf(fd)), remote_(remoteAddrOf(fd)) {}
  Status init() { return sock_.ready(); }

  Result<std::size_t> read(MutableBytes buf) override {
    // recv() of 0 bytes returns 0, which would be taken for the end of the stream below.
    if (buf.empty()) return 0;
    auto n = sock_.run(kRead, POLLIN, "read",
                       [&](int fd) { return ::recv(fd, buf.data(), buf.size(), 0); });
    if (!n) return fail(n.error());
    if (*n == 0) {
      // The shutdown in close() also makes recv() return 0, so the flag decides between a local
      // close and the peer's end of stream.
      if (sock_.isClosed()) return fail(wrap("read", errClosed));
      return fail(errEOF);
    }
    return static_cast<std::size_t>(*n);
  }

  Status write(ByteView data) override {
    // send() may take only part: of 10 bytes it may accept 4, and the next round offers the other
    // 6. After a failure, some of the data may already have gone out. Empty data succeeds without
    // a call.
    while (!data.empty()) {
      auto n = sock_.run(kWrite, POLLOUT, "write", [&](int fd) {
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error
        // instead of a SIGPIPE, which by default ends the process.
        return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      });
      if (!n) return fail(n.error());
      data = data.subspan(static_cast<std::size_t>(*n));
    }
    return {};
  }

  void setReadDeadline(Deadline d) override { sock_.setDeadline(kRead, d); }
  void setWriteDeadline(Deadline d) override { sock_.setDeadline(kWrite, d); }
  void close() override { sock_.close(); }
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }

  Status keepAlive(std::chrono::seconds period) override {
    return sock_.with([&](int fd) -> Status {
      int on = 1;
      // Periods below one second are raised to 1, as the kernel refuses 0 for these options.
      int secs = static_cast<int>(period.count() < 1 ? 1 : period.count());
      if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
          setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
          setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
        return fail(errnoError("keep-alive", errno));
      }
      return {};
    });
  }

 private:
  Sock sock_;
  std::string local_, remote_;
};

// Small writes (input events, acknowledgements) go out at once; callers buffer their own.
void setNoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Takes over `fd`, from accept() as well as from connectTo(). If init() fails, the TCPConn going
// out of scope closes it.
Result<std::unique_ptr<Conn>> newConn(int fd) {
  setNoDelay(fd);
  auto c = std::make_unique<TCPConn>(fd);
  if (auto st = c->init(); !st) return fail(st.error());
  return c;
}

class TCPListener final : public Listener {
 public:
  explicit TCPListener(int fd) : sock_(fd), addr_(localAddrOf(fd)) {}
  Status init() { return sock_.ready(); }

  Result<std::unique_ptr<Conn>> accept() override {
    // An EAGAIN leaves the lambda as -1 and makes run() wait for the next connection. The accepted
    // socket needs its own SOCK_NONBLOCK, because on Linux it does not inherit the listener's.
    auto fd = sock_.run(kRead, POLLIN, "accept", [](int lfd) {
      for (;;) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A connection reset before it was taken is not the listener's failure.
        if (c >= 0 || errno != ECONNABORTED) return c;
      }
    });
    if (!fd) return fail(fd.error());
    return newConn(*fd);
  }
  std::string addr() const override { return addr_; }
  void close() override { sock_.close(); }

 private:
  Sock sock_;
  std::string addr_;
};

class PosixUDPConn final : public UDPConn {
 public:
  explicit PosixUDPConn(int fd) : sock_(fd), local_(localAddrOf(fd)) {}
  Status init() { return sock_.ready(); }

  Status sendTo(ByteView data, std::string_view addr) override {
    // Resolved before run() enters the socket, so close() does not interrupt a slow name lookup;
    // the send that follows then fails with errClosed.
    auto dst = datagramAddr(addr);
    if (!dst) return fail(dst.error());
    auto n = sock_.run(kWrite, POLLOUT, "send", [&](int fd) {
      return ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, sa(*dst),
                      static_cast<socklen_t>(dst->len));
    });
    if (!n) return fail(n.error());
    return {};
  }

  Result<Datagram> receiveFrom(MutableBytes buf) override {
    sockaddr_storage from{};
    auto n = sock_.run(kRead, POLLIN, "receive", [&](int fd) {
      socklen_t len = sizeof from;
      // MSG_TRUNC: the datagram's real length, so a cut datagram is noticed.
      return ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                        &len);
    });
    if (!n) return fail(n.error());
    auto size = static_cast<std::size_t>(*n);
    // With MSG_TRUNC a datagram of 1500 bytes read into a buffer of 1024 returns 1500, so the cut
    // shows here. A datagram of 0 bytes is a valid result, not an end of stream.
    if (size > buf.size()) {
      return fail(Error("receive: a datagram of " + std::to_string(size) +
                        " bytes is larger than the buffer"));
    }
    return Datagram{size, textOf(from)};
  }

  void setReadDeadline(Deadline d) override { sock_.setDeadline(kRead, d); }
  void close() override { sock_.close(); }
  std::string localAddr() const override { return local_; }

 private:
  Sock sock_;
  std::string local_;
};

}  // namespace

Status startSockets() {
  return {};
}

Result<std::optional<std::vector<SockAddr>>> numericAddrs(const std::string& host,
                                                          std::uint16_t port, Family family,
                                                          Kind kind) {
  std::vector<SockAddr> out;
  int rc = getAddrInfo(host, port, family, kind, AI_NUMERICHOST | AI_NUMERICSERV, out);
  // With AI_NUMERICHOST this code means that the host is no numeric address. It becomes an empty
  // optional, which tells resolve() to try it as a name.
  if (rc == EAI_NONAME) return std::optional<std::vector<SockAddr>>();
  if (rc != 0) return fail(lookupError(host, rc));
  return std::optional<std::vector<SockAddr>>(std::move(out));
}

Result<std::vector<SockAddr>> namedAddrs(const std::string& host, std::uint16_t port, Family family,
                                         Kind kind) {
  std::vector<SockAddr> out;
  // AI_ADDRCONFIG leaves out families for which this computer has no address, so that dialTCP does
  // not spend attempts on them.
  int rc = getAddrInfo(host, port, family, kind, AI_NUMERICSERV | AI_ADDRCONFIG, out);
  if (rc != 0) return fail(lookupError(host, rc));
  return out;
}

Result<std::unique_ptr<Listener>> listenOn(const SockAddr& a, bool dualStack, bool& noFamily) {
  auto family = reinterpret_cast<const sockaddr_storage*>(a.storage.data())->ss_family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  auto failed = [&](int err, std::string op) {
    // Tells listenTCP whether the family itself is unavailable. EADDRNOTAVAIL belongs here because
    // bind() reports it where IPv6 is built in but switched off. On success the caller's value is
    // left as it was.
    noFamily = err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT;
    return fail(errnoError(op, err));
  };
  if (fd < 0) return failed(errno, "listen: socket");
  int on = 1, off = 0;
  // Lets a restarted program bind while old connections linger in TIME_WAIT. On Linux a port with
  // a live listener is still refused.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Lets the IPv6 socket take IPv4 connections too; it must be set before bind().
  if (dualStack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, sa(a), static_cast<socklen_t>(a.len)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Kept because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return failed(err, "listen tcp " + addrText(a));
  }
  auto l = std::make_unique<TCPListener>(fd);
  if (auto st = l->init(); !st) return fail(st.error());
  return l;
}

// Starts a non-blocking connect, waits with poll() for its outcome and returns the finished
// connection. No Sock owns the descriptor yet, so the failure paths here close it themselves.
Result<std::unique_ptr<Conn>> connectTo(const SockAddr& a, Clock::time_point deadline) {
  auto timedOut = [&] { return fail(wrap("dial tcp " + addrText(a), errTimeout)); };
  if (Clock::now() >= deadline) return timedOut();
  auto family = reinterpret_cast<const sockaddr_storage*>(a.storage.data())->ss_family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError("socket", errno));
  int err = 0;
  if (::connect(fd, sa(a), static_cast<socklen_t>(a.len)) != 0) {
    err = errno;
    // After EINPROGRESS, and after EINTR too, the kernel goes on connecting, so the code waits for
    // the outcome and does not call connect() again.
    while (err == EINPROGRESS || err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int rc = poll(&p, 1, pollTimeout(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) {
        ::close(fd);
        return timedOut();
      }
      // Writable means finished, not connected: SO_ERROR holds the outcome, with 0 for success.
      // `err` falls back to errno when poll() or getsockopt() itself failed.
      socklen_t len = sizeof err;
      if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  if (err != 0) {
    ::close(fd);
    return fail(errnoError("dial tcp " + addrText(a), err));
  }
  return newConn(fd);
}

}  // namespace netsys

Result<std::unique_ptr<UDPConn>> listenUDP(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError("listen udp: socket", errno));
  int on = 1;
  netsys::SockAddr a = netsys::anyAddr(netsys::Family::IPv4, port);
  // The bind comes before PosixUDPConn is made, because its constructor reads the bound address,
  // which for port 0 holds the port the system chose.
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(fd, netsys::sa(a), static_cast<socklen_t>(a.len)) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError("listen udp " + netsys::addrText(a), err));
  }
  auto u = std::make_unique<netsys::PosixUDPConn>(fd);
  if (auto st = u->init(); !st) return fail(st.error());
  return u;
}

Result<std::vector<NetInterface>> broadcastInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(errnoError("network interfaces", errno));
  std::vector<NetInterface> out;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    unsigned flags = ifa->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK)) continue;
    // Entries may lack an address or a netmask, and an interface also has entries for other
    // families; both are tested before the casts below.
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr ||
        ifa->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    InterfaceAddr ia;
    // sin_addr is already in network order, as IPv4 keeps it, so the four bytes are copied
    // unchanged.
    std::memcpy(ia.addr.b.data(), &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    std::memcpy(ia.mask.b.data(), &reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr, 4);
    // getifaddrs lists one entry per address, so an interface with two IPv4 addresses comes up
    // twice and is merged by name. The pointer into `out` is used only before the vector can grow
    // again.
    NetInterface* iface = nullptr;
    for (auto& i : out) {
      if (i.name == ifa->ifa_name) iface = &i;
    }
    // Created only when an address is at hand, which keeps `addrs` from being empty.
    if (iface == nullptr) iface = &out.emplace_back(NetInterface{ifa->ifa_name, {}});
    iface->addrs.push_back(ia);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace base
