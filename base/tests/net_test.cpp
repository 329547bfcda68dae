/*
 * Tests address parsing, interface listing, TCP and UDP over real sockets on the local machine.
 * Most TCP tests start from a connected pair and then block one side on a second thread, while the
 * test thread moves a deadline or closes the socket. What matters is which error ends the blocked
 * call, and how soon. Ports are chosen by the system, so tests need no fixed number and read the
 * real one from the bound address.
 */
#include "base/net.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace base {
namespace {

using namespace std::chrono_literals;

// Time from `start` until now, in milliseconds.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client;  // dialled
  std::unique_ptr<Conn> server;  // accepted
};

// Dials before it accepts, which works on one thread because the system completes the connection
// in the listener's queue. After a failure both connections stay null, so callers check them
// first.
Pair connectedPair() {
  Pair p;
  auto l = listenTCP("127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().text();
  if (!l) return p;
  p.listener = std::move(*l);
  auto c = dialTCP(p.listener->addr(), 5s);
  EXPECT_TRUE(c) << c.error().text();
  auto s = p.listener->accept();
  EXPECT_TRUE(s) << s.error().text();
  if (c && s) {
    p.client = std::move(*c);
    p.server = std::move(*s);
  }
  return p;
}

// The port must be plain digits up to 65535, and a host that contains colons needs brackets. The
// host may be empty, as in ":47630".
TEST(NetAddr, SplitAndJoinHostPort) {
  struct Case {
    std::string_view addr;
    bool ok;
    std::string_view host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:47630", true, "127.0.0.1", 47630},
      {":47630", true, "", 47630},
      {"relay.academy.example:443", true, "relay.academy.example", 443},
      {"[::1]:0", true, "::1", 0},
      {"[fe80::1%eth0]:65535", true, "fe80::1%eth0", 65535},
      {"host:65536", false, "", 0},
      {"host:", false, "", 0},
      {"host:+80", false, "", 0},
      {"host:8o", false, "", 0},
      {"host", false, "", 0},
      {"::1:80", false, "", 0},
      {"[::1]80", false, "", 0},
      {"[::1", false, "", 0},
      {"a]:80", false, "", 0},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.addr);
    ASSERT_EQ(hp.has_value(), c.ok) << c.addr;
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host) << c.addr;
    EXPECT_EQ(hp->port, c.port) << c.addr;
    // Joining must put back the brackets that splitting removed, as for "[::1]:0".
    EXPECT_EQ(joinHostPort(hp->host, hp->port), c.addr) << "round trip";
  }
}

TEST(NetAddr, ParseIPv4AndDirectedBroadcast) {
  // Four decimal parts and nothing else: a leading zero, a space or a sign is refused.
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ",
                               "1..2.3", "a.b.c.d", "-1.2.3.4", "::1"}) {
    EXPECT_FALSE(parseIPv4(bad)) << bad;
  }
  struct Case {
    std::string_view addr, mask, broadcast;
  };
  const Case cases[] = {
      {"10.1.2.3", "255.255.0.0", "10.1.255.255"},
      {"192.168.1.20", "255.255.255.0", "192.168.1.255"},
      {"172.16.5.4", "255.240.0.0", "172.31.255.255"},
      {"192.168.1.20", "255.255.255.255", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0", "255.255.255.255"},
  };
  for (const auto& c : cases) {
    auto addr = parseIPv4(c.addr), mask = parseIPv4(c.mask);
    ASSERT_TRUE(addr && mask) << c.addr << " " << c.mask;
    EXPECT_EQ(addr->str(), c.addr);
    EXPECT_EQ(directedBroadcast(*addr, *mask).str(), c.broadcast) << c.addr << "/" << c.mask;
  }
}

// Depends on the machine: an empty list passes, and each entry found is checked.
TEST(NetInterfaces, ListsBroadcastInterfacesWithoutLoopback) {
  auto list = broadcastInterfaces();
  ASSERT_TRUE(list) << list.error().text();
  for (const auto& iface : *list) {
    EXPECT_FALSE(iface.addrs.empty()) << iface.name;
    for (const auto& a : iface.addrs) {
      EXPECT_NE(a.addr.b[0], 127) << iface.name << " " << a.addr.str();
      // A mask is a run of ones followed by zeros: its complement plus one is a power of two.
      std::uint32_t m = (std::uint32_t{a.mask.b[0]} << 24) | (a.mask.b[1] << 16) |
                        (a.mask.b[2] << 8) | a.mask.b[3];
      EXPECT_EQ(~m & (~m + 1), 0u) << iface.name << " mask " << a.mask.str();
    }
  }
}

TEST(NetTCP, ListenGivesRealPortAndAddressesMatch) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  auto bound = splitHostPort(p.listener->addr());
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->host, "127.0.0.1");
  EXPECT_NE(bound->port, 0);
  // Both ends must name each other alike: what one calls local, the other calls remote.
  EXPECT_EQ(p.client->remoteAddr(), p.listener->addr());
  EXPECT_EQ(p.server->localAddr(), p.listener->addr());
  EXPECT_EQ(p.server->remoteAddr(), p.client->localAddr());
  EXPECT_TRUE(setKeepAlive(*p.client, 30s)) << "keep-alive on a dialled connection";
  EXPECT_TRUE(setKeepAlive(*p.server, 30s)) << "keep-alive on an accepted connection";

  // The port is taken while the listener lives, also for the every-interface form.
  std::string port = std::to_string(bound->port);
  // Port reuse must not let a second listener in, or two instances could run side by side.
  EXPECT_FALSE(listenTCP("127.0.0.1:" + port));
  auto all = listenTCP(":0");
  ASSERT_TRUE(all) << all.error().text();
  auto allPort = splitHostPort((*all)->addr());
  ASSERT_TRUE(allPort);
  EXPECT_FALSE(listenTCP(":" + std::to_string(allPort->port))) << "a second instance must fail";
  EXPECT_FALSE(listenTCP("127.0.0.1:" + std::to_string(allPort->port)));
  // Clients of the every-interface listener appear with plain IPv4 addresses.
  auto c = dialTCP("127.0.0.1:" + std::to_string(allPort->port), 5s);
  ASSERT_TRUE(c) << c.error().text();
  auto s = (*all)->accept();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->remoteAddr(), (*c)->localAddr());
}

TEST(NetTCP, DialFailures) {
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->addr();
  (*l)->close();
  // The port was in use a moment ago and is now closed, so the system refuses at once. That must
  // not look like a time-out.
  auto refused = dialTCP(addr, 5s);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(isTimeout(refused.error())) << refused.error().text();

  // The same address would refuse, but with no time allowed the time-out has to win.
  auto late = dialTCP(addr, 0ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(isTimeout(late.error())) << late.error().text();

  EXPECT_FALSE(dialTCP("127.0.0.1", 1s)) << "no port";
  // The ending .invalid is reserved and does not resolve.
  EXPECT_FALSE(dialTCP("name.invalid:80", 5s)) << "no such host";
}

#ifndef _WIN32
// A listener whose accept queue is full drops new connection requests, so a dial hangs there.
TEST(NetTCP, DialPastItsLimitTimesOut) {
  // Uses system calls directly, to choose the length of the accept queue. Nothing is ever accepted
  // from it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // All zero, so the port is 0 and bind() picks a free one, which getsockname() then tells.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  // Keeps the connections that got through open while the queue fills.
  std::vector<std::unique_ptr<Conn>> queued;
  Result<std::unique_ptr<Conn>> c = fail("not tried");
  // A queue length of 0 may still admit a connection or so, depending on the system. The loop
  // therefore dials until one attempt hangs, eight times at most.
  for (int i = 0; i < 8; ++i) {
    auto start = Clock::now();
    c = dialTCP(addr, 300ms);
    if (!c) {
      EXPECT_TRUE(isTimeout(c.error())) << c.error().text();
      EXPECT_LT(msSince(start), 2000);
      break;
    }
    queued.push_back(std::move(*c));
  }
  EXPECT_FALSE(c) << "the accept queue never filled";
  ::close(fd);
}
#endif

TEST(NetTCP, ReadDeadlineMovedToNowEndsBlockedRead) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::uint8_t buf[16];

  // A deadline in the future, then moved later while blocked: the read keeps waiting.
  p.server->setReadDeadline(after(80ms));
  // The time is taken on the reading thread, right after the read ends, so a delay in get() does
  // not count.
  auto blocked = std::async(std::launch::async, [&] {
    auto r = p.server->read(buf);
    return std::make_pair(std::move(r), Clock::now());
  });
  std::this_thread::sleep_for(30ms);
  p.server->setReadDeadline(after(10s));
  // The wait runs from about 30 ms to 230 ms, past the first deadline at 80 ms. A read that still
  // followed the old one would have ended by then.
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "ended at the old deadline";

  // Moved to now: the read ends with a time-out at once.
  auto moved = Clock::now();
  p.server->setReadDeadline(Clock::now());
  auto [r, ended] = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTimeout(r.error())) << r.error().text();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - moved).count(), 100);

  // Cleared again, the connection still works and nothing was lost.
  p.server->setReadDeadline(std::nullopt);
  // The time-out must leave the connection usable: once the deadline is cleared, new data gets
  // through.
  ASSERT_TRUE(p.client->write(asBytes("ping")));
  auto n = p.server->read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(asText(ByteView(buf, *n)), "ping");

  // A deadline that passes on its own also ends a read.
  p.server->setReadDeadline(after(50ms));
  auto start = Clock::now();
  auto late = p.server->read(buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(isTimeout(late.error()));
  // Five milliseconds of room below the 50 ms, for clocks and timers that round.
  EXPECT_GE(msSince(start), 45);
}

// The same rule for writes: a deadline moved to now must reach a write that is already blocked.
TEST(NetTCP, WriteDeadlineMovedToNowEndsBlockedWrite) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  // The peer never reads, so a write this large fills both socket buffers and blocks.
  Bytes big(64 << 20, 0x5a);
  auto blocked = std::async(std::launch::async, [&] {
    auto st = p.client->write(big);
    return std::make_pair(std::move(st), Clock::now());
  });
  // Shows that the write is really waiting; otherwise the rest would test nothing.
  ASSERT_EQ(blocked.wait_for(300ms), std::future_status::timeout) << "the write did not block";
  auto moved = Clock::now();
  p.client->setWriteDeadline(Clock::now());
  auto [st, ended] = blocked.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(isTimeout(st.error())) << st.error().text();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - moved).count(), 100);
}

// A read and a write block on the same connection and an accept on a listener of its own. Closing
// from the test thread must end all three with errClosed, which differs from both a time-out and
// the peer's end.
TEST(NetTCP, CloseFromAnotherThreadUnblocksReadWriteAndAccept) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::uint8_t buf[16];
  Bytes big(64 << 20, 1);
  auto reading = std::async(std::launch::async, [&] { return p.server->read(buf); });
  auto writing = std::async(std::launch::async, [&] { return p.server->write(big); });
  auto lone = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(lone);
  auto accepting = std::async(std::launch::async, [&] { return (*lone)->accept(); });
  // Time for the three calls to block. One that starts late still gets errClosed, so a slow
  // machine does not fail the test.
  std::this_thread::sleep_for(100ms);
  p.server->close();
  (*lone)->close();

  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed)) << r.error().text();
  ASSERT_EQ(writing.wait_for(2s), std::future_status::ready);
  auto w = writing.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(errClosed)) << w.error().text();
  ASSERT_EQ(accepting.wait_for(2s), std::future_status::ready);
  auto a = accepting.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(errClosed)) << a.error().text();

  // Later calls fail the same way, and close() may be repeated.
  p.server->close();
  EXPECT_TRUE(p.server->read(buf).error().is(errClosed));
  EXPECT_TRUE(p.server->write(asBytes("x")).error().is(errClosed));
  EXPECT_TRUE((*lone)->accept().error().is(errClosed));

  // The peer sees the connection end, and the closed listener's port is free again.
  p.client->setReadDeadline(after(5s));
  Result<std::size_t> got = 0;
  // Part of the large write may have arrived before the close, so this reads until the first
  // error. The kind of end is left open; only the 5 second deadline must not be the cause.
  while ((got = p.client->read(big))) {
  }
  EXPECT_FALSE(isTimeout(got.error())) << got.error().text();
  // The address can still be read after close().
  auto again = listenTCP((*lone)->addr());
  EXPECT_TRUE(again) << again.error().text();
}

TEST(NetTCP, PeerCloseGivesDataThenEOF) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->write(asBytes("last words")));
  p.client->close();
  Bytes got(10);
  // The close follows the write directly, yet all ten bytes must arrive before the end is
  // reported.
  ASSERT_TRUE(readFull(*p.server, got));
  EXPECT_EQ(asText(got), "last words");
  std::uint8_t buf[4];
  auto end = p.server->read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(errEOF)) << end.error().text();
}

// Each side writes 8 MiB while it reads the other's 8 MiB. If a blocked write held up the read
// on the same connection, both writers would wait on full buffers forever.
TEST(NetTCP, BothDirectionsAtOnce) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  // Turns a deadlock into an error after 30 seconds, so a failure does not hang the run.
  p.client->setDeadline(after(30s));
  p.server->setDeadline(after(30s));
  constexpr std::size_t kSize = 8 << 20;
  // i * 7 alone repeats every 256 bytes; the slow term i / 4093 shifts it. With seed 1, byte 0 is
  // 1 and byte 4096 is 2, so blocks that were swapped show up. The seeds keep the two directions
  // apart.
  auto pattern = [](std::uint8_t seed) {
    Bytes b(kSize);
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 4093);
    return b;
  };
  const Bytes fromClient = pattern(1), fromServer = pattern(2);
  auto send = [](Conn& c, const Bytes& b) {
    // The parameters are references, so the task reaches the caller's connection and bytes. Those
    // live to the end of the test, beyond this lambda's return.
    return std::async(std::launch::async, [&] { return c.write(b); });
  };
  auto receive = [](Conn& c) {
    return std::async(std::launch::async, [&]() -> Result<Bytes> {
      Bytes b(kSize);
      if (auto st = readFull(c, b); !st) return fail(st.error());
      return b;
    });
  };
  // All four tasks are started before any result is awaited, so both directions are under load
  // together.
  auto w1 = send(*p.client, fromClient), w2 = send(*p.server, fromServer);
  auto r1 = receive(*p.server), r2 = receive(*p.client);
  auto atServer = r1.get(), atClient = r2.get();
  ASSERT_TRUE(w1.get());
  ASSERT_TRUE(w2.get());
  ASSERT_TRUE(atServer) << atServer.error().text();
  ASSERT_TRUE(atClient) << atClient.error().text();
  EXPECT_TRUE(*atServer == fromClient);
  EXPECT_TRUE(*atClient == fromServer);
}

TEST(NetUDP, SendReceiveWithSourceAddress) {
  auto a = listenUDP(0), b = listenUDP(0);
  ASSERT_TRUE(a && b);
  auto aPort = splitHostPort((*a)->localAddr()), bPort = splitHostPort((*b)->localAddr());
  ASSERT_TRUE(aPort && bPort);
  EXPECT_EQ(aPort->host, "0.0.0.0");
  EXPECT_NE(aPort->port, 0);

  (*b)->setReadDeadline(after(5s));
  ASSERT_TRUE((*a)->sendTo(asBytes("hello"), "127.0.0.1:" + std::to_string(bPort->port)));
  // Holds 2048 bytes, fewer than the 3000 of the large datagram sent later.
  std::uint8_t buf[2048];
  auto d = (*b)->receiveFrom(buf);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(asText(ByteView(buf, d->size)), "hello");
  EXPECT_EQ(d->from, "127.0.0.1:" + std::to_string(aPort->port));

  // Too large for the buffer: an error that is neither closed nor a time-out; the next works.
  Bytes big(3000, 'x');
  ASSERT_TRUE((*a)->sendTo(big, "127.0.0.1:" + std::to_string(bPort->port)));
  // Queued behind the large datagram, to show that the failed receive used that one up. The name
  // "localhost" must lead to the IPv4 address here.
  ASSERT_TRUE((*a)->sendTo(asBytes("after"), "localhost:" + std::to_string(bPort->port)));
  auto tooBig = (*b)->receiveFrom(buf);
  ASSERT_FALSE(tooBig);
  EXPECT_FALSE(tooBig.error().is(errClosed) || isTimeout(tooBig.error())) << tooBig.error().text();
  auto next = (*b)->receiveFrom(buf);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(asText(ByteView(buf, next->size)), "after");

  EXPECT_FALSE((*a)->sendTo(asBytes("x"), "[::1]:" + std::to_string(bPort->port)))
      << "an IPv4 socket cannot reach an IPv6 address";
  EXPECT_FALSE(listenUDP(bPort->port)) << "the port is taken";

  (*b)->setReadDeadline(after(50ms));
  auto quiet = (*b)->receiveFrom(buf);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(isTimeout(quiet.error())) << quiet.error().text();
}

TEST(NetUDP, CloseUnblocksReceive) {
  auto u = listenUDP(0);
  ASSERT_TRUE(u);
  std::uint8_t buf[64];
  auto receiving = std::async(std::launch::async, [&] { return (*u)->receiveFrom(buf); });
  // Lets the receive block first, so that close() has something to end.
  std::this_thread::sleep_for(100ms);
  (*u)->close();
  ASSERT_EQ(receiving.wait_for(2s), std::future_status::ready);
  auto r = receiving.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed)) << r.error().text();
  EXPECT_TRUE((*u)->receiveFrom(buf).error().is(errClosed));
  // The port is free again at once.
  auto port = splitHostPort((*u)->localAddr());
  ASSERT_TRUE(port);
  auto again = listenUDP(port->port);
  EXPECT_TRUE(again) << again.error().text();
}

// A connection of another kind, with no socket beneath it, must give an error and not a false
// success.
TEST(NetTCP, KeepAliveRefusesOtherConns) {
  struct Fake final : Conn {
    Result<std::size_t> read(MutableBytes) override { return fail(errEOF); }
    Status write(ByteView) override { return {}; }
    void setReadDeadline(Deadline) override {}
    void setWriteDeadline(Deadline) override {}
    void close() override {}
    std::string localAddr() const override { return ""; }
    std::string remoteAddr() const override { return ""; }
  } fake;
  EXPECT_FALSE(setKeepAlive(fake, 30s));
}

}  // namespace
}  // namespace base
