/*
 * Relays bytes between pairs of clients that share a relay key. The accept thread gives each
 * admitted connection a worker, which does the TLS handshake and reads one JSON line: "hello"
 * makes it a control connection, "attach" one half of a session. A control client asks for a peer
 * by address, and both receive a token; each then opens a second connection with it, and once both
 * are there their workers copy raw bytes across. The maps of clients, tokens and connections are
 * guarded by mu_, while each client's outgoing queue has its own lock, taken only after mu_ is
 * released. close() ends all this by closing the connections, which makes the blocked workers
 * return.
 */
#include "tools/qvrelay/server.hpp"

#include <deque>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "remotedesk/address.hpp"

namespace qvrelay {

namespace {

using namespace std::chrono_literals;

constexpr auto writeLimit = 10s;
constexpr auto keepAlive = 30s;
constexpr std::size_t copyBufSize = 32 * 1024;
// Request numbers are the client's own counters; anything longer is not one.
constexpr std::size_t maxReqLen = 20;

// One message is one line; the receiving side splits the stream at the newline.
std::string line(const base::Json& m) {
  return base::encode(m) + "\n";
}

base::Json errorMsg(std::string_view msg) {
  return {{"t", "error"}, {"msg", msg}};
}

// Plain ticks fit in an atomic integer; relay() turns them back into a time point.
std::int64_t nowTicks() {
  return base::Clock::now().time_since_epoch().count();
}

}  // namespace

// A signed-in client. Lines to it go through a queue that its own writer thread empties, so
// no one waits for a slow client and messages keep their order.
struct Server::client {
  // The index of the client's key in keyDigests_. Clients see and reach only others of the same
  // group.
  std::size_t group = 0;
  std::string id;
  // name, pc and busy are guarded by Server::mu_.
  std::string name, pc;
  bool busy = false;
  std::shared_ptr<base::Conn> conn;
  std::thread writer;

  std::mutex mu;  // guards the queue
  std::condition_variable cv;
  std::deque<std::string> out;
  // Once set, push() takes no more lines, but the writer still sends those already queued.
  bool ended = false;
  std::uint64_t peersSeq = 0;  // the newest "peers" list queued

  void send(const base::Json& m, std::size_t maxQueued) { push(line(m), maxQueued); }

  // Queues a "peers" list unless a newer one is queued already (lists are made under the
  // server's lock but queued after it, so two may arrive out of order).
  void sendPeers(std::string text, std::uint64_t seq, std::size_t maxQueued) {
    {
      std::lock_guard lock(mu);
      // If list 7 is queued and list 6 arrives late, 6 is dropped; sending it would leave the
      // client with the older state.
      if (seq <= peersSeq) return;
      peersSeq = seq;
    }
    push(std::move(text), maxQueued);
  }

  void push(std::string text, std::size_t maxQueued) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      if (out.size() >= maxQueued) {
        // Too far behind: drop the client; its reader then ends.
        ended = true;
        // With the queue empty the writer stops after the line it is on, instead of sending the
        // whole backlog to a client that can't keep up.
        out.clear();
      } else {
        out.push_back(std::move(text));
      }
    }
    cv.notify_all();
  }

  // Writes what is queued, then closes the connection.
  void finish() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }

  // Runs on the writer thread, until the queue is empty after the end was set or a write fails.
  void writeLoop() {
    for (;;) {
      std::string next;
      {
        std::unique_lock lock(mu);
        // The end alone does not stop the loop: the queue is emptied first, so an error queued
        // just before finish() still goes out.
        cv.wait(lock, [&] { return ended || !out.empty(); });
        if (out.empty()) break;
        next = std::move(out.front());
        out.pop_front();
      }
      // Renewed for each line, so a client that stops reading holds this thread for one limit, not
      // for good.
      conn->setWriteDeadline(base::after(writeLimit));
      if (!conn->write(base::asBytes(next))) break;
    }
    {
      // After a failed write nobody empties the queue any more, so later lines must be refused.
      std::lock_guard lock(mu);
      ended = true;
      out.clear();
    }
    // This also ends the read that control() is blocked in, which then removes the client.
    conn->close();
  }
};

// One attached connection. The reader is built on conn and is declared after it, so it is
// destroyed first.
struct Server::side {
  std::shared_ptr<base::Conn> conn;
  std::unique_ptr<base::BufReader> r;  // may hold bytes that came right after the attach line
};

// A session request: the token's two connections, until both have attached.
struct Server::pending {
  base::Clock::time_point expires;
  std::string from, to;
  // Guarded by Server::mu_. Each is filled at most once and is not replaced afterwards.
  std::shared_ptr<side> viewer, host;
  // Set under Server::mu_ when the second side attaches. The waiting side goes by this, since its
  // wait can also end by timeout or shutdown.
  bool joined = false;
  base::Stop paired;
  // When a byte last passed either way, in clock ticks: a session is idle only when both
  // directions are.
  std::atomic<std::int64_t> lastActive{0};
};

Server::Server(Options opt) : opt_(std::move(opt)) {
  // Same order as the keys, because a digest's position serves as the group number.
  for (const auto& k : opt_.keys) keyDigests_.push_back(base::sha256(k));
}

base::Result<std::unique_ptr<Server>> Server::start(Options opt) {
  if (opt.keys.empty()) return base::fail("relay: no relay key");
  std::unique_ptr<Server> s(new Server(std::move(opt)));
  auto l = base::listenTCP(s->opt_.listen);
  if (!l) return base::fail(l.error());
  s->listener_ = std::move(*l);
  // Started last, as acceptLoop() uses listener_ at once. The plain pointer stays valid because
  // the destructor joins the thread through close().
  s->acceptThread_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Server::~Server() {
  close();
}

std::string Server::addr() const {
  return listener_->addr();
}

Stats Server::stats() const {
  std::lock_guard lock(mu_);
  Stats st;
  st.connections = conns_.size();
  st.clients = clients_.size();
  st.sessions = sessions_;
  auto now = base::Clock::now();
  // Expired tokens stay in the map until the next connect request clears them, so they are left
  // out here.
  for (const auto& [token, p] : tokens_) st.waiting += p->expires > now ? 1 : 0;
  st.relayedBytes = relayedBytes_.load();
  return st;
}

// Takes one of the address's places; each success must be matched by one release(). The accept
// thread calls it before the worker starts, so a burst of connections is counted as it arrives.
bool Server::admit(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto& n = perAddress_[ip];
  if (n >= opt_.maxPerAddress) return false;
  ++n;
  return true;
}

void Server::release(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = perAddress_.find(ip);
  // Entries that reach zero are erased, or the map would grow with each address ever seen.
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

// The order matters. The flag goes up first, so that track() refuses newcomers; joining the accept
// thread means no new workers start; closing the tracked connections then unblocks the existing
// workers, and only after that can waiting for them end.
void Server::close() {
  if (closing_.raised()) return;
  closing_.raise();
  listener_->close();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::shared_ptr<base::Conn>> open;
  {
    std::lock_guard lock(mu_);
    // Copied so that the connections are closed without the lock, which the workers need for
    // untrack().
    open.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : open) c->close();
  workers_.wait();
}

void Server::event(base::Json e) {
  if (opt_.onEvent) opt_.onEvent(e);
}

bool Server::track(const std::shared_ptr<base::Conn>& conn) {
  std::lock_guard lock(mu_);
  // Tested under the same lock that close() takes for its copy: a connection is either in that
  // copy and gets closed, or it sees the flag here and is refused.
  if (closing_.raised()) return false;
  conns_.insert(conn);
  return true;
}

void Server::untrack(const std::shared_ptr<base::Conn>& conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

void Server::acceptLoop() {
  for (;;) {
    auto c = listener_->accept();
    if (!c) {
      if (closing_.raised() || c.error().is(base::errClosed)) return;
      closing_.wait(100ms);  // out of descriptors or similar: try again shortly
      continue;
    }
    // Each connection holds one worker for its whole life, so the number of running workers is the
    // number of connections, handshakes included. This comes before admit(), so there is no place
    // to give back.
    if (workers_.running() >= opt_.maxConnections) {
      (*c)->close();
      continue;
    }
    auto hp = base::splitHostPort((*c)->remoteAddr());
    // The port is dropped so that all connections from one host share a count.
    std::string ip = hp ? hp->host : (*c)->remoteAddr();
    if (!admit(ip)) {
      (*c)->close();
      event(
          {{"event", "refused"}, {"addr", ip}, {"error", "too many connections from one address"}});
      continue;
    }
    workers_.start([this, ip, conn = std::move(*c)]() mutable {
      serve(std::move(conn));
      release(ip);
    });
  }
}

void Server::serve(std::unique_ptr<base::Conn> raw) {
  (void)base::setKeepAlive(*raw, std::chrono::duration_cast<std::chrono::seconds>(keepAlive));
  // One deadline covers both the handshake and the first line. It is lifted below, and the two
  // kinds of connection then set their own.
  raw->setDeadline(base::after(opt_.helloLimit));
  // The transport is tracked from the start, so that close() ends handshakes too.
  std::shared_ptr<base::Conn> transport = std::move(raw);
  if (!track(transport)) {
    transport->close();
    return;
  }
  auto tls = base::tlsServer(std::make_unique<base::SharedConn>(transport), opt_.tls);
  if (!tls) {
    untrack(transport);
    return;
  }
  std::shared_ptr<base::Conn> conn = std::move(*tls);
  // This reader may have taken in more than the first line, so it is handed on; a new one on the
  // same connection would lose those bytes.
  auto r = std::make_unique<base::BufReader>(*conn, opt_.maxLine);
  auto first = r->readUntil('\n', opt_.maxLine);
  conn->setDeadline(std::nullopt);
  base::Json m;
  if (first) {
    if (auto j = base::decodeOne(*first); j && j->is_object()) m = std::move(*j);
  }
  std::string t = base::getString(m, "t");
  if (t == "hello") {
    control(conn, *r, m);
  } else if (t == "attach") {
    attach(conn, std::move(r), m);
  } else if (first) {
    // Only a peer that did send a line gets an answer; one that timed out or hung up is just
    // closed.
    conn->setWriteDeadline(base::after(writeLimit));
    (void)conn->write(base::asBytes(line(errorMsg("expected hello"))));
  }
  conn->close();
  untrack(transport);
}

// Serves a signed-in client for as long as it stays connected, on the connection's worker. This
// thread only reads after sign-in; everything sent goes through the client's queue.
void Server::control(std::shared_ptr<base::Conn> conn, base::BufReader& r,
                     const base::Json& hello) {
  // Writes directly, because there is no writer thread before the sign-in succeeds.
  auto refuse = [&](std::string_view why) {
    conn->setWriteDeadline(base::after(writeLimit));
    (void)conn->write(base::asBytes(line(errorMsg(why))));
    event({{"event", "refused"}, {"error", why}});
  };
  // The key is compared by digest, so the time taken says nothing about the key.
  auto digest = base::sha256(base::getString(hello, "key"));
  std::size_t group = keyDigests_.size();
  // The loop does not stop at a match. If a key is listed twice, the later index wins for all its
  // clients, so they still share one group.
  for (std::size_t i = 0; i < keyDigests_.size(); ++i) {
    if (keyDigests_[i] == digest) group = i;
  }
  if (group == keyDigests_.size()) return refuse("wrong relay key");
  std::string id = base::getString(hello, "id");
  if (!remotedesk::isAddress(id)) return refuse("bad address");

  auto c = std::make_shared<client>();
  c->group = group;
  c->id = id;
  c->name = remotedesk::cleanName(base::getString(hello, "name"));
  c->pc = remotedesk::cleanName(base::getString(hello, "pc"));
  c->conn = conn;
  // The thread holds its own reference to the client and is joined at the end of this function.
  c->writer = std::thread([c] { c->writeLoop(); });
  std::shared_ptr<client> old;
  {
    std::lock_guard lock(mu_);
    // The key is the group and the address, so the same address under two relay keys is two
    // separate clients.
    auto& slot = clients_[{group, id}];
    old = std::move(slot);
    slot = c;
  }
  if (old) {
    // Queued before finish(), so the old client is told why before its connection closes.
    old->send(errorMsg("this address signed in elsewhere"), opt_.maxQueued);
    old->finish();
  }
  c->send({{"t", "welcome"}}, opt_.maxQueued);
  broadcastPeers(group);
  // The name is changed only by this same thread, through handle(), so it can be read here without
  // the lock.
  event({{"event", "online"}, {"id", id}, {"name", c->name}});

  std::string why;
  for (;;) {
    // Any line renews the limit, whatever its content; a client with nothing to say can send
    // "ping".
    conn->setReadDeadline(base::after(opt_.silenceLimit));
    auto text = r.readUntil('\n', opt_.maxLine);
    if (!text) {
      why = text.error().text();
      // The error is recognised by its wording, which must stay the same as the reader's.
      if (why == "line too long") c->send(errorMsg(why), opt_.maxQueued);
      break;
    }
    auto m = base::decodeOne(*text);
    // A line that is not a JSON object is skipped and the connection goes on.
    if (m && m->is_object()) handle(c, *m);
  }
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find({group, id});
    // If the address has signed in elsewhere, the entry belongs to the newer client and must stay.
    if (it != clients_.end() && it->second == c) {
      clients_.erase(it);
      removed = true;
    }
  }
  if (removed) broadcastPeers(group);
  // The writer sends what is left and closes the connection; it has to be joined before the client
  // is destroyed.
  c->finish();
  c->writer.join();
  event({{"event", "offline"}, {"id", id}, {"error", why}});
}

void Server::handle(const std::shared_ptr<client>& c, const base::Json& m) {
  std::string t = base::getString(m, "t");
  if (t == "state") {
    std::string name = remotedesk::cleanName(base::getString(m, "name"));
    bool busy = base::getBool(m, "busy");
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      // A repeated, unchanged state causes no broadcast to the whole group.
      changed = c->name != name || c->busy != busy;
      c->name = std::move(name);
      c->busy = busy;
    }
    if (changed) broadcastPeers(c->group);
  } else if (t == "ping") {
    c->send({{"t", "pong"}}, opt_.maxQueued);
  } else if (t == "connect") {
    connectRequest(c, m);
  }
}

// Creates a token for a session between the caller and the client it names. The token goes to
// both, and attach() later accepts it once for each role.
void Server::connectRequest(const std::shared_ptr<client>& c, const base::Json& m) {
  std::string req = base::getString(m, "req");
  // Dropped without an answer, since any answer would have to repeat the number.
  if (req.size() > maxReqLen) return;
  std::string to = base::getString(m, "to");
  auto answer = [&](std::string_view key, std::string_view value) {
    c->send({{"t", "connect"}, {"req", req}, {key, value}}, opt_.maxQueued);
  };
  auto random = base::randomBytes(16);
  if (!random) return answer("error", "the relay cannot make a token");
  std::string token = base::hexEncode(*random);
  std::shared_ptr<client> target;
  std::string callerName;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    auto now = base::Clock::now();
    // Clearing expired tokens first keeps them from counting against the limit. A worker still
    // waiting in attach() holds its own reference to the entry.
    std::erase_if(tokens_, [now](const auto& kv) { return kv.second->expires <= now; });
    // Looked up in the caller's own group, so a client under another key is reported as offline.
    auto it = clients_.find({c->group, to});
    if (it != clients_.end()) target = it->second;
    full = tokens_.size() >= opt_.maxTokens;
    if (target && !full) {
      auto p = std::make_shared<pending>();
      p->expires = now + opt_.attachLimit;
      p->from = c->id;
      p->to = to;
      tokens_[token] = p;
      callerName = c->name;
    }
  }
  if (!target) return answer("error", "offline");
  if (full) return answer("error", "the relay is busy, try again later");
  // The two messages go through separate writers, so either side may attach first; attach()
  // handles both orders.
  target->send({{"t", "incoming"}, {"token", token}, {"from", c->id}, {"name", callerName}},
               opt_.maxQueued);
  answer("token", token);
}

void Server::broadcastPeers(std::size_t group) {
  std::vector<std::shared_ptr<client>> members;
  std::string text;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    base::Json list = base::Json::array();
    // The map is sorted by group and then by address, and the empty address sorts before all
    // others, so this finds the group's first client.
    for (auto it = clients_.lower_bound({group, ""});
         it != clients_.end() && it->first.first == group; ++it) {
      const auto& c = it->second;
      list.push_back({{"id", c->id}, {"name", c->name}, {"pc", c->pc}, {"busy", c->busy}});
      members.push_back(c);
    }
    // Numbered under the same lock that the list was made under, so a higher number means a newer
    // state.
    seq = ++peersSeq_;
    text = line({{"t", "peers"}, {"peers", list}});
  }
  for (auto& m : members) m->sendPeers(text, seq, opt_.maxQueued);
}

// Joins a connection to its token. The first side waits here for the second. Each early return
// sends nothing, and serve() then closes the connection.
void Server::attach(std::shared_ptr<base::Conn> conn, std::unique_ptr<base::BufReader> r,
                    const base::Json& msg) {
  std::string token = base::getString(msg, "token");
  std::string role = base::getString(msg, "role");
  if (role != "viewer" && role != "host") return;
  auto me = std::make_shared<side>(side{conn, std::move(r)});
  std::shared_ptr<pending> p;
  bool joined = false;
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end() || it->second->expires <= base::Clock::now()) return;
    p = it->second;
    auto& slot = role == "viewer" ? p->viewer : p->host;
    if (slot) return;  // that role has attached already
    slot = me;
    if (p->viewer && p->host) {
      // Each token joins one pair, once.
      tokens_.erase(it);
      // Set under the lock together with the removal of the token, so a side whose wait runs out
      // at this moment still learns that the pair is complete.
      p->joined = joined = true;
    }
  }
  if (joined) {
    // Set before paired is raised, so that the woken side counts its idle time from now.
    p->lastActive = nowTicks();
    {
      std::lock_guard lock(mu_);
      ++sessions_;
    }
    p->paired.raise();
    event({{"event", "session"}, {"from", p->from}, {"to", p->to}});
  } else {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(p->expires - base::Clock::now());
    // The time left can already be negative here, hence the lower bound of 0. The wait ends on
    // pairing, on shutdown or when the token expires.
    base::waitFirst({&p->paired, &closing_}, std::max(left, std::chrono::milliseconds(0)));
    std::lock_guard lock(mu_);
    if (!p->joined) {
      // The other side never came.
      auto it = tokens_.find(token);
      // A connect request may have cleared the expired token already.
      if (it != tokens_.end() && it->second == p) tokens_.erase(it);
      return;
    }
  }
  std::shared_ptr<side> other;
  {
    std::lock_guard lock(mu_);
    // Both roles are filled by now. Holding the other side keeps its connection alive while this
    // thread writes to it, even if its own worker has finished.
    other = role == "viewer" ? p->host : p->viewer;
  }
  // Each side's thread copies its own direction; the first to end closes both. The viewer's
  // side counts the session's end.
  relay(*me->r, *me->conn, *other->conn, *p);
  // Closing both ends the read or write the other worker is blocked in, so its relay() returns
  // too.
  other->conn->close();
  me->conn->close();
  if (role == "viewer") {
    {
      std::lock_guard lock(mu_);
      --sessions_;
    }
    event({{"event", "session-end"}, {"from", p->from}, {"to", p->to}});
  }
}

// Copies one direction until either side fails or ends, or the session was idle too long.
void Server::relay(base::Reader& from, base::Conn& fromConn, base::Conn& to, pending& p) {
  const auto idle = std::chrono::duration_cast<base::Clock::duration>(opt_.idleLimit);
  std::vector<std::uint8_t> buf(copyBufSize);
  for (;;) {
    base::Clock::time_point last{base::Clock::duration(p.lastActive.load())};
    // The deadline follows the last byte in either direction. With a limit of 30 minutes, if this
    // side was last active at 10:00 and the other at 10:20, the read times out at 10:30, finds the
    // newer time and waits on until 10:50.
    fromConn.setReadDeadline(last + idle);
    auto n = from.read(buf);
    if (!n) {
      if (!base::isTimeout(n.error())) return;
      // The other direction may have kept the session alive meanwhile.
      base::Clock::time_point latest{base::Clock::duration(p.lastActive.load())};
      if (latest + idle <= base::Clock::now()) return;
      continue;
    }
    p.lastActive = nowTicks();
    // Counts both directions of all sessions together, when bytes are read rather than when they
    // are delivered.
    relayedBytes_ += *n;
    if (!to.write(base::ByteView(buf.data(), *n))) return;
  }
}

}  // namespace qvrelay
