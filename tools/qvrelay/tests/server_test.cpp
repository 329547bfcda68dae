// The test relay server over loopback TLS: first with raw protocol clients, then end to end
// with the relay client of remotedesk and a real session inside the relayed pipe.
#include "tools/qvrelay/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"
#include "remotedesk/host.hpp"
#include "remotedesk/relay.hpp"
#include "remotedesk/viewer.hpp"
#include "testing/pipe.hpp"
#include "testing/relay.hpp"
#include "testing/session.hpp"
#include "testing/synthetic.hpp"

namespace qvrelay {
namespace {

using namespace std::chrono_literals;
using base::Json;

const std::string keyA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string keyB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

using qvtest::eventually;

std::unique_ptr<Server> startServer(Options opt = {}) {
  opt.keys = {keyA, keyB};
  const auto& id = qvtest::serverIdentity();
  opt.tls = {id.certPem, id.keyPem};
  auto s = Server::start(std::move(opt));
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// A client that speaks the protocol line by line.
class Raw : public qvtest::LinePeer {
 public:
  explicit Raw(const Server& s) : LinePeer(connect(s)) {}

  // The next line of type `t`, skipping others.
  Json readType(std::string_view t) {
    for (;;) {
      Json m = read();
      if (m.is_null() || base::getString(m, "t") == t) return m;
    }
  }
  // True when the server ended the connection (rather than staying silent).
  bool ended() {
    for (;;) {
      auto t = readLine();
      if (!t) return !base::isTimeout(t.error());
    }
  }
  // Signs in and reads the welcome.
  void signIn(std::string_view id, std::string_view name, const std::string& key = keyA) {
    send({{"t", "hello"}, {"key", key}, {"id", id}, {"name", name}, {"pc", "PC"}, {"ver", "1.2"}});
    EXPECT_EQ(base::getString(read(), "t"), "welcome");
  }

 private:
  // A TLS connection to the server that checks its pin; a closed pipe when that fails, so that
  // every later step fails too.
  static std::unique_ptr<base::Conn> connect(const Server& s) {
    auto c = tryConnect(s);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : closedConn();
  }

 public:
  static base::Result<std::unique_ptr<base::Conn>> tryConnect(const Server& s) {
    auto tcp = base::dialTCP(s.addr(), 5s);
    if (!tcp) return base::fail(tcp.error());
    base::Digest d;
    auto bytes = *base::hexDecode(qvtest::pinHex());
    std::copy(bytes.begin(), bytes.end(), d.begin());
    (*tcp)->setDeadline(base::after(5s));
    auto tls = base::tlsClient(std::move(*tcp), {"", base::pinSHA256(d, base::Error("pin"))});
    if (!tls) return base::fail(tls.error());
    return std::move(*tls);
  }

 private:
  static std::unique_ptr<base::Conn> closedConn() {
    auto ends = qvtest::pipePair();
    ends.first->close();
    return std::move(ends.first);
  }
};

// The ids and busy flags of a "peers" message, as "id:name:busy".
std::vector<std::string> listed(const Json& m) {
  std::vector<std::string> out;
  const Json* list = base::findKey(m, "peers");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& e : *list) {
    out.push_back(base::getString(e, "id") + ":" + base::getString(e, "name") + ":" +
                  (base::getBool(e, "busy") ? "busy" : "free"));
  }
  return out;
}

using List = std::vector<std::string>;

TEST(RelayServer, RefusesWhatIsNotAValidSignIn) {
  auto s = startServer();
  ASSERT_TRUE(s);
  struct Case {
    std::string first;
    std::string wantMsg;
  };
  const Case cases[] = {
      {R"({"t":"hello","key":"wrong","id":"111111111"})", "wrong relay key"},
      {R"({"t":"hello","id":"111111111"})", "wrong relay key"},
      {R"({"t":"hello","key":")" + keyA + R"(","id":"011111111"})", "bad address"},
      {R"({"t":"hello","key":")" + keyA + R"(","id":"11111111a"})", "bad address"},
      {R"({"t":"ping"})", "expected hello"},
      {"garbage", "expected hello"},
  };
  for (const auto& c : cases) {
    Raw a(*s);
    a.sendRaw(c.first + "\n");
    Json m = a.read();
    EXPECT_EQ(m, (Json{{"t", "error"}, {"msg", c.wantMsg}})) << c.first;
    EXPECT_TRUE(a.ended()) << c.first;
  }
}

TEST(RelayServer, PeersFollowWhoIsOnlineTheirNamesAndBusyState) {
  auto s = startServer();
  ASSERT_TRUE(s);
  Raw a(*s), b(*s), other(*s);
  a.signIn("111111111", "Anna");
  EXPECT_EQ(listed(a.readType("peers")), (List{"111111111:Anna:free"}));
  b.signIn("222222222", " Bob\u202e ");
  EXPECT_EQ(listed(b.readType("peers")), (List{"111111111:Anna:free", "222222222:Bob:free"}));
  EXPECT_EQ(listed(a.readType("peers")), (List{"111111111:Anna:free", "222222222:Bob:free"}));
  // Another key is another world.
  other.signIn("333333333", "Otto", keyB);
  EXPECT_EQ(listed(other.readType("peers")), (List{"333333333:Otto:free"}));

  b.send({{"t", "state"}, {"name", "Bea"}, {"busy", true}});
  EXPECT_EQ(listed(a.readType("peers")), (List{"111111111:Anna:free", "222222222:Bea:busy"}));
  // Nothing changed: no list, only the answer to the ping.
  b.send({{"t", "state"}, {"name", "Bea"}, {"busy", true}});
  a.send({{"t", "ping"}});
  EXPECT_EQ(a.read(), (Json{{"t", "pong"}}));
  // A busy flag that is not a boolean is not busy.
  b.send({{"t", "state"}, {"name", "Bea"}, {"busy", "yes"}});
  EXPECT_EQ(listed(a.readType("peers")), (List{"111111111:Anna:free", "222222222:Bea:free"}));

  b.conn->close();
  EXPECT_EQ(listed(a.readType("peers")), (List{"111111111:Anna:free"}));
  other.send({{"t", "ping"}});
  EXPECT_EQ(other.read(), (Json{{"t", "pong"}}));  // no list for the other key
}

TEST(RelayServer, ASecondSignInWithOneAddressReplacesTheFirst) {
  auto s = startServer();
  ASSERT_TRUE(s);
  Raw first(*s), second(*s);
  first.signIn("111111111", "Old");
  second.signIn("111111111", "New");
  EXPECT_EQ(first.readType("error"),
            (Json{{"t", "error"}, {"msg", "this address signed in elsewhere"}}));
  EXPECT_TRUE(first.ended());
  EXPECT_EQ(listed(second.readType("peers")), (List{"111111111:New:free"}));
}

TEST(RelayServer, LinesHaveALimit) {
  Options opt;
  opt.maxLine = 1024;
  auto s = startServer(opt);
  ASSERT_TRUE(s);
  Raw a(*s);
  a.signIn("111111111", "Anna");
  a.send({{"t", "state"}, {"name", std::string(2000, 'x')}});
  EXPECT_EQ(a.readType("error"), (Json{{"t", "error"}, {"msg", "line too long"}}));
  EXPECT_TRUE(a.ended());
}

TEST(RelayServer, ConnectHandsOutATokenThatJoinsOnePairOnce) {
  auto s = startServer();
  ASSERT_TRUE(s);
  Raw a(*s), b(*s);
  a.signIn("111111111", "Anna");
  b.signIn("222222222", "Bob");
  a.send({{"t", "connect"}, {"to", "999999999"}, {"req", "1"}});
  EXPECT_EQ(a.readType("connect"), (Json{{"t", "connect"}, {"req", "1"}, {"error", "offline"}}));

  a.send({{"t", "connect"}, {"to", "222222222"}, {"req", "2"}});
  Json answer = a.readType("connect");
  std::string token = base::getString(answer, "token");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(base::getString(answer, "req"), "2");
  Json incoming = b.readType("incoming");
  EXPECT_EQ(incoming,
            (Json{{"t", "incoming"}, {"token", token}, {"from", "111111111"}, {"name", "Anna"}}));

  // A fresh request gets a fresh token.
  a.send({{"t", "connect"}, {"to", "222222222"}, {"req", "3"}});
  EXPECT_NE(base::getString(a.readType("connect"), "token"), token);

  Raw viewer(*s), host(*s), late(*s), wrongRole(*s);
  wrongRole.send({{"t", "attach"}, {"token", token}, {"role", "boss"}});
  EXPECT_TRUE(wrongRole.ended());
  // Bytes sent right behind the attach line are not lost.
  viewer.sendRaw(base::encode(Json{{"t", "attach"}, {"token", token}, {"role", "viewer"}}) +
                 "\nearly bytes");
  host.send({{"t", "attach"}, {"token", token}, {"role", "host"}});
  EXPECT_EQ(host.readBytes(11), "early bytes");
  host.sendRaw("to the viewer");
  EXPECT_EQ(viewer.readBytes(13), "to the viewer");
  // The token is spent.
  late.send({{"t", "attach"}, {"token", token}, {"role", "viewer"}});
  EXPECT_TRUE(late.ended());
  // One side leaving ends the other.
  viewer.conn->close();
  EXPECT_TRUE(host.ended());
}

TEST(RelayServer, BothSidesMustAttachInTime) {
  Options opt;
  opt.attachLimit = 300ms;
  auto s = startServer(opt);
  ASSERT_TRUE(s);
  Raw a(*s), b(*s);
  a.signIn("111111111", "Anna");
  b.signIn("222222222", "Bob");
  a.send({{"t", "connect"}, {"to", "222222222"}, {"req", "1"}});
  std::string token = base::getString(a.readType("connect"), "token");
  Raw viewer(*s), second(*s);
  viewer.send({{"t", "attach"}, {"token", token}, {"role", "viewer"}});
  // A second viewer for the same token is turned away.
  second.send({{"t", "attach"}, {"token", token}, {"role", "viewer"}});
  EXPECT_TRUE(second.ended());
  EXPECT_TRUE(viewer.ended());  // after the limit
  Raw host(*s);
  host.send({{"t", "attach"}, {"token", token}, {"role", "host"}});
  EXPECT_TRUE(host.ended());
}

// Signs two clients in and joins a viewer and a host connection through one token.
struct JoinedPair {
  std::unique_ptr<Raw> a, b, viewer, host;
};
JoinedPair joinedPair(const Server& s) {
  JoinedPair p{std::make_unique<Raw>(s), std::make_unique<Raw>(s), nullptr, nullptr};
  p.a->signIn("111111111", "Anna");
  p.b->signIn("222222222", "Bob");
  p.a->send({{"t", "connect"}, {"to", "222222222"}, {"req", "1"}});
  std::string token = base::getString(p.a->readType("connect"), "token");
  p.viewer = std::make_unique<Raw>(s);
  p.host = std::make_unique<Raw>(s);
  p.viewer->send({{"t", "attach"}, {"token", token}, {"role", "viewer"}});
  p.host->send({{"t", "attach"}, {"token", token}, {"role", "host"}});
  p.host->sendRaw("joined");
  EXPECT_EQ(p.viewer->readBytes(6), "joined");
  return p;
}

TEST(RelayServer, AnIdleSessionEndsWhileOneThatTalksEitherWayStays) {
  Options opt;
  opt.idleLimit = 400ms;
  auto s = startServer(opt);
  ASSERT_TRUE(s);
  auto p = joinedPair(*s);
  // Only the host talks, for three times the limit: the viewer's silent direction does not end
  // the session.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(100ms);
    p.host->sendRaw("x");
    EXPECT_EQ(p.viewer->readBytes(1), "x");
  }
  p.viewer->sendRaw("still here");
  EXPECT_EQ(p.host->readBytes(10), "still here");
  // Now neither side says anything: the relay ends both.
  auto start = base::Clock::now();
  EXPECT_TRUE(p.host->ended());
  EXPECT_TRUE(p.viewer->ended());
  EXPECT_GE(base::Clock::now() - start, 300ms);
}

TEST(RelayServer, OneAddressGetsNoMoreThanItsShareOfConnections) {
  Options opt;
  opt.maxPerAddress = 2;
  auto s = startServer(opt);
  ASSERT_TRUE(s);
  auto a = std::make_unique<Raw>(*s);
  Raw b(*s);
  a->signIn("111111111", "Anna");
  b.signIn("222222222", "Bob");
  // A third connection from the same address is closed before its handshake.
  auto third = base::dialTCP(s->addr(), 5s);
  ASSERT_TRUE(third) << third.error().text();
  (*third)->setReadDeadline(base::after(5s));
  std::uint8_t byte;
  auto n = (*third)->read({&byte, 1});
  ASSERT_FALSE(n);
  EXPECT_FALSE(base::isTimeout(n.error())) << n.error().text();
  // Once one leaves, there is room again.
  a.reset();
  EXPECT_TRUE(eventually([&] {
    auto c = Raw::tryConnect(*s);
    if (!c) return false;
    qvtest::LinePeer p(std::move(*c));
    p.send({{"t", "hello"}, {"key", keyA}, {"id", "333333333"}, {"name", "Cleo"}});
    return base::getString(p.read(), "t") == "welcome";
  }));
}

TEST(RelayServer, StatsCountClientsSessionsAndRelayedBytes) {
  auto s = startServer();
  ASSERT_TRUE(s);
  auto p = joinedPair(*s);
  p.viewer->sendRaw("12345");
  EXPECT_EQ(p.host->readBytes(5), "12345");
  auto st = s->stats();
  EXPECT_EQ(st.clients, 2u);
  EXPECT_EQ(st.sessions, 1u);
  EXPECT_EQ(st.connections, 4u);
  EXPECT_EQ(st.relayedBytes, 11u);  // "joined" and "12345"
  p.viewer->conn->close();
  EXPECT_TRUE(p.host->ended());
  EXPECT_TRUE(eventually([&] { return s->stats().sessions == 0; }));
}

// --- End to end: the relay client of remotedesk through this server. ---

struct Client {
  std::unique_ptr<remotedesk::Relay> relay = std::make_unique<remotedesk::Relay>();
  Client(const Server& s, std::string id, std::string key = keyA) {
    relay->Addr = s.addr();
    relay->Key = std::move(key);
    relay->PinHex = qvtest::pinHex();
    relay->ID = std::move(id);
    relay->PC = "PC-" + relay->ID.substr(0, 1);
  }
};

TEST(RelayEndToEnd, ClientsSeeEachOtherAndAWrongKeyIsTold) {
  auto s = startServer();
  ASSERT_TRUE(s);
  Client a(*s, "111111111"), b(*s, "222222222"), stranger(*s, "333333333", "not the key");
  std::atomic<bool> bBusy{false};
  b.relay->IsBusy = [&] { return bBusy.load(); };
  a.relay->Start("Anna");
  b.relay->Start("Bob");
  stranger.relay->Start("Eve");
  ASSERT_TRUE(eventually([&] { return a.relay->Peers().size() == 1; }));
  auto p = a.relay->Peers()[0];
  EXPECT_EQ(p.ID, "222222222");
  EXPECT_EQ(p.Name, "Bob");
  EXPECT_EQ(p.Addr, "relay:222222222");
  EXPECT_FALSE(p.Busy);
  // The busy state is polled every second and reaches the others.
  bBusy = true;
  EXPECT_TRUE(eventually([&] {
    auto l = a.relay->Peers();
    return l.size() == 1 && l[0].Busy;
  }));
  b.relay->SetName("Bea");
  EXPECT_TRUE(eventually([&] {
    auto l = a.relay->Peers();
    return l.size() == 1 && l[0].Name == "Bea";
  }));
  ASSERT_TRUE(eventually([&] { return !stranger.relay->Online().lastErr.empty(); }));
  EXPECT_EQ(stranger.relay->Online().lastErr, "wrong relay key");
  EXPECT_FALSE(stranger.relay->Online().online);

  auto r = a.relay->Dial("999999999");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "that computer is not online any more");
}

class AcceptAll final : public remotedesk::HostUI {
 public:
  bool Ask(const std::string&) override { return true; }
  void Started(const std::string&) override {}
  void Ended() override {}
};

class NoInput final : public remotedesk::Injector {
 public:
  base::Status Inject(const remotedesk::Input&, int, int, const remotedesk::Mapping&) override {
    return {};
  }
};

TEST(RelayEndToEnd, ASessionRunsThroughTheRelayTlsInsideTls) {
  auto s = startServer();
  ASSERT_TRUE(s);
  remotedesk::Host host;
  host.Name = "Anna";
  host.NewCap = []() -> base::Result<std::unique_ptr<remotedesk::Capturer>> {
    return std::make_unique<qvtest::SyntheticScreen>(320, 200, false);
  };
  host.Inj = std::make_shared<NoInput>();
  host.UI = std::make_shared<AcceptAll>();

  Client hostSide(*s, "111111111"), viewerSide(*s, "222222222");
  std::promise<std::string> sourceKey;
  hostSide.relay->OnIncoming = [&](const std::string& token, const std::string& from,
                                   const std::string& name) {
    EXPECT_EQ(name, "Bob");
    auto c = hostSide.relay->Attach(token, "host");
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    sourceKey.set_value("net:" + from);
    host.HandleConn(std::move(*c), "net:" + from);
  };
  hostSide.relay->IsBusy = [&] { return host.Busy(); };
  hostSide.relay->Start("Anna");
  viewerSide.relay->Start("Bob");
  ASSERT_TRUE(eventually(
      [&] { return viewerSide.relay->Online().online && hostSide.relay->Online().online; }));

  auto conn = viewerSide.relay->Dial("111111111");
  ASSERT_TRUE(conn) << conn.error().text();
  auto viewer = remotedesk::Viewer::ConnectConn(std::move(*conn), "Bob");
  ASSERT_TRUE(viewer) << viewer.error().text();
  EXPECT_EQ((*viewer)->HostName, "Anna");
  auto key = sourceKey.get_future();
  ASSERT_EQ(key.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(key.get(), "net:222222222");

  std::promise<void> firstUpdate;
  std::atomic<bool> once{false};
  (*viewer)->OnUpdate = [&] {
    if (!once.exchange(true)) firstUpdate.set_value();
  };
  std::thread run([&] { (*viewer)->Run(); });
  EXPECT_EQ(firstUpdate.get_future().wait_for(10s), std::future_status::ready);
  int w = 0, h = 0;
  (*viewer)->Screen([&](const remotedesk::Frame& f) {
    w = f.W;
    h = f.H;
  });
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 200);
  // The host is busy while the session runs, and the others are told.
  EXPECT_TRUE(eventually([&] {
    auto l = viewerSide.relay->Peers();
    return l.size() == 1 && l[0].Busy;
  }));
  (*viewer)->Close();
  run.join();
  host.Stop();
}

}  // namespace
}  // namespace qvrelay
