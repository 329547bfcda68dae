// A small HTTP server (cpp-httplib) on its own thread: loopback by default, one request per
// connection, bounded request heads and read/write times, optional TLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/io.hpp"

namespace base {

struct ServerRequest {
  std::string method;
  std::string target;   // the request target as sent, without any fragment
  std::string path;     // decoded path of the target; routes match it
  std::string version;  // "HTTP/1.1"
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port"
  std::string localAddr;
  // The groups of the route's pattern; [0] is the whole path.
  std::vector<std::string> matches;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // A body written after the handler returned, in place of `body`. With streamLength the answer
  // declares that length and the writer must write exactly that much; without it the body is
  // sent chunked. An error (or a failed write) drops the connection.
  std::function<Status(Writer&)> stream;
  std::optional<std::uint64_t> streamLength;
  // Called on the connection's thread once the answer has gone out (true) or failed (false).
  std::function<void(bool)> sent;
};

struct ServerTLS {
  std::string certPem;  // the certificate, optionally followed by its chain
  std::string keyPem;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // Request line and header fields together.
  std::size_t maxHeaderBytes = 8192;
  std::size_t maxBodyBytes = std::size_t(1) << 20;
  // From the connection's start (TLS handshake included) to the end of the request head, and
  // to the end of the request body.
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds readTimeout{std::chrono::seconds(10)};
  // From the first byte of the answer to its last.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  std::optional<ServerTLS> tls;
};

class HttpServer {
 public:
  using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Adds a route before start. `method` empty matches any method ("GET" also answers HEAD);
  // `pattern` is an ECMAScript regular expression that must match the whole decoded path.
  // Routes are tried in the order added; no match gives 404, a path matched only under other
  // methods gives 405. A handler must not throw.
  Status handle(std::string method, const std::string& pattern, Handler handler);

  // Listens and serves on a thread of its own.
  Status start();
  std::uint16_t port() const;
  // "host:port" of the listener.
  std::string addr() const;
  // Closes the listener, lets requests in progress finish, and returns once the server thread
  // has ended. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
