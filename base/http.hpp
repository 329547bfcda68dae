// HTTP client on libcurl: direct connections only, no redirects followed, no cookie store, no
// automatic decompression, bounded response headers, an overall deadline, and a body read as a
// stream with an optional byte cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/stop.hpp"

namespace base {

// Header fields in the order given; names compare without regard to ASCII case and may repeat.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every value of `name` with `value`.
  void set(std::string name, std::string value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// Sends connections for host:port to toHost:toPort instead, while the request (Host header,
// TLS server name and certificate check) still names host. Used to serve a site's own name on
// loopback.
struct ConnectTo {
  std::string host;
  std::uint16_t port = 443;
  std::string toHost = "127.0.0.1";
  std::uint16_t toPort = 0;
};

struct ClientOptions {
  // Time to connect. libcurl times the TCP connect and the TLS handshake as one phase, so the
  // connection as a whole gets connectTimeout + tlsHandshakeTimeout. Zero means no limit.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  // Time from the connection being ready until the whole response head has arrived; zero means
  // no limit. Checked about every 50 milliseconds.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // Overall limit of one request, headers and body; zero means none. A request's own deadline
  // applies as well.
  std::chrono::milliseconds timeout{0};
  // Status line and header fields together (interim 1xx answers included).
  std::size_t maxResponseHeaderBytes = 65536;
  // HTTP/2 is offered over TLS when libcurl was built with it.
  bool http2 = true;
  // Extra trusted CA certificates, PEM. With systemCAs false they are the only trusted ones.
  std::string caPem;
  bool systemCAs = true;
  std::vector<ConnectTo> connectTo;
};

struct Response {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  Headers headers;
  // The declared Content-Length; none when absent, invalid or with a Transfer-Encoding.
  std::optional<std::int64_t> contentLength;
  // The body, unless the request streams it to onBody.
  std::string body;
  // The body was longer than the request's bodyLimit: bodyLimit + 1 bytes were delivered and
  // the rest was not read.
  bool bodyOverLimit = false;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https
  Headers headers;
  std::optional<std::string> body;
  // The caller's deadline; a passed one fails with an error that isTimeout recognises.
  Deadline deadline;
  // Raising it ends the request with errRequestCanceled (checked about every 50 milliseconds).
  std::optional<Stop> cancel;
  // Reading stops once more than this many body bytes arrived (see Response::bodyOverLimit).
  std::optional<std::size_t> bodyLimit;
  // Called once the response head is complete, before any body byte; an error ends the request
  // and is returned unchanged.
  std::function<Status(const Response&)> onHeaders;
  // When set, receives the body in chunks instead of Response::body; an error ends the request
  // and is returned unchanged.
  std::function<Status(ByteView)> onBody;
};

extern const Error errRequestCanceled;

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  const ClientOptions& options() const { return options_; }
  // A copy with another overall limit.
  Client withTimeout(std::chrono::milliseconds timeout) const;

  // Sends one request on a connection of its own. Any status is a response, redirects
  // included (with their Location header); errors are transport failures and the callbacks'.
  Result<Response> send(const Request& request) const;

 private:
  ClientOptions options_;
};

}  // namespace base
