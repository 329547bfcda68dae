// The relay server: it speaks the relay control protocol (JSON lines over TLS), tells signed-in
// clients of one relay key about each other, hands out a token per session request, and joins
// the two connections attached with one token into a byte pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/net.hpp"
#include "base/stop.hpp"
#include "base/tls.hpp"
#include "base/workers.hpp"

namespace qvrelay {

struct Options {
  std::string listen = "127.0.0.1:0";
  // Accepted relay keys (secrets, never logged); clients of one key see each other.
  std::vector<std::string> keys;
  base::TlsServerConfig tls;
  // Both sides of a session must attach within this time after the request.
  std::chrono::milliseconds attachLimit = std::chrono::seconds(30);
  // TLS handshake and the first line of a connection.
  std::chrono::milliseconds helloLimit = std::chrono::seconds(10);
  // A control connection whose client said nothing for this long is dropped (clients ping
  // every 20 seconds).
  std::chrono::milliseconds silenceLimit = std::chrono::seconds(75);
  std::size_t maxLine = 64 * 1024;
  std::size_t maxConnections = 1000;
  // Connections at once from one IP address (signed-in clients, relayed sessions and handshakes
  // together), so that one address cannot take the whole server.
  std::size_t maxPerAddress = 50;
  // A relayed session in which neither side sent a byte for this long is ended.
  std::chrono::milliseconds idleLimit = std::chrono::minutes(30);
  std::size_t maxTokens = 10000;
  // Lines queued for a client that does not read them; beyond this it is dropped.
  std::size_t maxQueued = 1000;
  // Events as JSON objects with an "event" key; called from many threads, never with secrets.
  std::function<void(const base::Json&)> onEvent;
};

// What the server holds now, and has relayed since it started.
struct Stats {
  std::size_t connections = 0;  // open connections, those in their handshake included
  std::size_t clients = 0;      // signed-in clients
  std::size_t sessions = 0;     // relayed sessions
  std::size_t waiting = 0;      // session requests whose two sides have not both attached
  std::uint64_t relayedBytes = 0;
};

class Server {
 public:
  // Listens and starts accepting.
  static base::Result<std::unique_ptr<Server>> start(Options opt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address really bound.
  std::string addr() const;
  Stats stats() const;
  // Stops accepting, ends every connection and waits for their threads.
  void close();

 private:
  struct client;
  struct side;
  struct pending;

  explicit Server(Options opt);
  void acceptLoop();
  void serve(std::unique_ptr<base::Conn> raw);
  void control(std::shared_ptr<base::Conn> conn, base::BufReader& r, const base::Json& hello);
  void attach(std::shared_ptr<base::Conn> conn, std::unique_ptr<base::BufReader> r,
              const base::Json& msg);
  void handle(const std::shared_ptr<client>& c, const base::Json& m);
  void connectRequest(const std::shared_ptr<client>& c, const base::Json& m);
  void broadcastPeers(std::size_t group);
  void event(base::Json e);
  bool track(const std::shared_ptr<base::Conn>& conn);
  void untrack(const std::shared_ptr<base::Conn>& conn);
  // Counts a connection from `ip`; false when that address has too many.
  bool admit(const std::string& ip);
  void release(const std::string& ip);
  void relay(base::Reader& from, base::Conn& fromConn, base::Conn& to, pending& p);

  Options opt_;
  std::vector<base::Digest> keyDigests_;
  std::unique_ptr<base::Listener> listener_;
  std::thread acceptThread_;
  base::Stop closing_;
  base::Workers workers_;  // one per connection

  mutable std::mutex mu_;  // guards everything below
  std::map<std::pair<std::size_t, std::string>, std::shared_ptr<client>> clients_;
  std::unordered_map<std::string, std::shared_ptr<pending>> tokens_;
  std::set<std::shared_ptr<base::Conn>> conns_;  // transports, handshakes included
  std::uint64_t peersSeq_ = 0;
  std::map<std::string, std::size_t> perAddress_;
  std::size_t sessions_ = 0;
  std::atomic<std::uint64_t> relayedBytes_{0};
};

}  // namespace qvrelay
