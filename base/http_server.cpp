#include "base/http_server.hpp"

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>
#include <openssl/ssl.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "base/crypto.hpp"
#include "base/net.hpp"
#include "base/openssl.hpp"
#include "base/text.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

// Enforces the server's limits on one connection: the size and time of the request head, the
// time of the whole request and the time of the answer. cpp-httplib reads the request head one
// byte at a time, so the end of the head is seen exactly. Each limit is checked before every read
// or write, and a single blocked read or write waits at most the socket's own time-out.
class LimitedStream final : public httplib::Stream {
 public:
  LimitedStream(httplib::Stream& inner, const ServerOptions& o, Clock::time_point start)
      : inner_(inner),
        maxHead_(o.maxHeaderBytes),
        headDeadline_(start + o.readHeaderTimeout),
        readDeadline_(start + o.readTimeout),
        writeTimeout_(o.writeTimeout) {}

  using httplib::Stream::write;

  bool is_readable() const override { return inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }

  ssize_t read(char* ptr, size_t size) override {
    auto now = Clock::now();
    if (headDone_) return now < readDeadline_ ? inner_.read(ptr, size) : -1;
    if (now >= headDeadline_ || headBytes_ >= maxHead_) return -1;
    auto n = inner_.read(ptr, std::min(size, maxHead_ - headBytes_));
    for (ssize_t i = 0; i < n && !headDone_; ++i) see(ptr[i]);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    auto now = Clock::now();
    if (!writeDeadline_) writeDeadline_ = now + writeTimeout_;
    return now < *writeDeadline_ ? inner_.write(ptr, size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return inner_.socket(); }

 private:
  // The head ends with an empty line ("\r\n" after a line feed).
  void see(char c) {
    ++headBytes_;
    if (c == '\n') {
      headDone_ = lineLen_ == 0 || (lineLen_ == 1 && lineCR_);
      lineLen_ = 0;
      lineCR_ = false;
    } else {
      lineCR_ = lineLen_ == 0 && c == '\r';
      ++lineLen_;
    }
  }

  httplib::Stream& inner_;
  std::size_t maxHead_;
  Clock::time_point headDeadline_, readDeadline_;
  std::chrono::milliseconds writeTimeout_;
  std::optional<Clock::time_point> writeDeadline_;
  std::size_t headBytes_ = 0, lineLen_ = 0;
  bool lineCR_ = false, headDone_ = false;
};

// Where the answer being handled on this connection's thread leaves its `sent` callback. Only a
// pointer: MinGW frees a thread's thread-local storage before it destroys what lives there, so a
// thread-local object with a destructor is not safe at the thread's end.
thread_local std::function<void(bool)>* pendingSent = nullptr;

// Runs one request through `process` (cpp-httplib's own request handling, given a request
// set-up step) and then tells the answer's `sent` callback whether the answer went out.
template <typename Process>
bool serveOne(Process process) {
  std::function<void(bool)> sent;
  pendingSent = &sent;
  bool ok = process([](httplib::Request& r) {
    // Range requests get the whole answer: handlers and streamed bodies know nothing of ranges.
    r.ranges.clear();
  });
  pendingSent = nullptr;
  if (sent) sent(ok);
  return ok;
}

// One request per connection, through LimitedStream. These overrides stand in for cpp-httplib's
// own (which allow kept-alive connections) and use its internals of version 0.11.
class PlainServer final : public httplib::Server {
 public:
  explicit PlainServer(const ServerOptions& o) : o_(o) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    auto start = Clock::now();
    bool ok = false;
    {
      httplib::detail::SocketStream strm(sock, read_timeout_sec_, read_timeout_usec_,
                                         write_timeout_sec_, write_timeout_usec_);
      LimitedStream limited(strm, o_, start);
      ok = serveOne([&](const std::function<void(httplib::Request&)>& setup) {
        bool closed = false;
        return process_request(limited, true, closed, setup);
      });
    }
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return ok;
  }

  const ServerOptions& o_;
};

class TLSServer final : public httplib::SSLServer {
 public:
  TLSServer(const ServerOptions& o, const std::function<bool(SSL_CTX&)>& setup)
      : httplib::SSLServer(setup), o_(o) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    auto start = Clock::now();
    bool ok = false;
    SSL* ssl = httplib::detail::ssl_new(
        sock, ssl_context(), mu_,
        [&](SSL* s) {
          return httplib::detail::ssl_connect_or_accept_nonblocking(
              sock, s, SSL_accept, read_timeout_sec_, read_timeout_usec_);
        },
        [](SSL*) { return true; });
    if (ssl) {
      {
        httplib::detail::SSLSocketStream strm(sock, ssl, read_timeout_sec_, read_timeout_usec_,
                                              write_timeout_sec_, write_timeout_usec_);
        LimitedStream limited(strm, o_, start);
        ok = serveOne([&](const std::function<void(httplib::Request&)>& setup) {
          bool closed = false;
          return process_request(limited, true, closed, [&](httplib::Request& r) {
            setup(r);
            r.ssl = ssl;
          });
        });
      }
      httplib::detail::ssl_delete(mu_, ssl, ok);
    }
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return ok;
  }

  const ServerOptions& o_;
  std::mutex mu_;
};

// Loads the certificate (with any chain after it) and the key into a server context.
Status loadIdentity(SSL_CTX& ctx, const ServerTLS& tls) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  auto certs = ossl::loadCertificates(tls.certPem);
  if (!certs) return fail(wrap("http server: TLS certificate", certs.error()));
  if (SSL_CTX_use_certificate(&ctx, certs->front().get()) != 1) {
    return fail(opensslError("http server: TLS certificate"));
  }
  for (std::size_t i = 1; i < certs->size(); ++i) {
    // The context takes over a chain certificate it accepts.
    if (SSL_CTX_add_extra_chain_cert(&ctx, (*certs)[i].get()) != 1) {
      return fail(opensslError("http server: TLS certificate chain"));
    }
    (*certs)[i].release();
  }
  auto key = ossl::loadPrivateKey(tls.keyPem);
  if (!key) return fail(wrap("http server: TLS key", key.error()));
  if (SSL_CTX_use_PrivateKey(&ctx, key->get()) != 1 || SSL_CTX_check_private_key(&ctx) != 1) {
    return fail(opensslError("http server: TLS key does not match the certificate"));
  }
  return {};
}

bool isInternalHeader(std::string_view name) {
  // cpp-httplib files the connection's addresses among the request headers.
  for (std::string_view internal : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (equalFoldASCII(name, internal)) return true;
  }
  return false;
}

// Headers that cpp-httplib writes itself from the answer's body and the connection.
bool isFramingHeader(std::string_view name) {
  for (std::string_view framing :
       {"Content-Length", "Transfer-Encoding", "Connection", "Content-Type"}) {
    if (equalFoldASCII(name, framing)) return true;
  }
  return false;
}

ServerRequest toServerRequest(const httplib::Request& r) {
  ServerRequest req;
  req.method = r.method;
  req.target = r.target;
  req.path = r.path;
  req.version = r.version;
  req.body = r.body;
  for (const auto& [name, value] : r.headers) {
    if (!isInternalHeader(name)) req.headers.add(name, value);
  }
  req.remoteAddr = joinHostPort(r.remote_addr, static_cast<std::uint16_t>(r.remote_port));
  req.localAddr = joinHostPort(r.local_addr, static_cast<std::uint16_t>(r.local_port));
  return req;
}

// Adapts the body writer of a streamed answer; a declared length may not be overrun.
class SinkWriter final : public Writer {
 public:
  SinkWriter(httplib::DataSink& sink, std::optional<std::uint64_t> left)
      : sink_(sink), left_(left) {}
  Status write(ByteView data) override {
    if (left_) {
      if (data.size() > *left_) return fail("http server: body longer than its declared length");
      *left_ -= data.size();
    }
    if (!sink_.write(reinterpret_cast<const char*>(data.data()), data.size())) {
      return fail("http server: writing the body failed");
    }
    return {};
  }
  bool complete() const { return !left_ || *left_ == 0; }

 private:
  httplib::DataSink& sink_;
  std::optional<std::uint64_t> left_;
};

void toHttplibResponse(ServerResponse& res, httplib::Response& out) {
  out.status = res.status;
  std::string contentType = res.headers.get("Content-Type");
  for (const auto& [name, value] : res.headers) {
    if (!isFramingHeader(name)) out.headers.emplace(name, value);
  }
  if (res.stream && res.streamLength.value_or(1) > 0) {
    if (contentType.empty()) contentType = "application/octet-stream";
    auto stream = std::move(res.stream);
    if (res.streamLength) {
      auto length = *res.streamLength;
      auto called = std::make_shared<bool>(false);
      out.set_content_provider(static_cast<size_t>(length), contentType,
                               [stream, length, called](size_t, size_t, httplib::DataSink& sink) {
                                 // One call writes the whole body; a second means it fell short.
                                 if (*called) return false;
                                 *called = true;
                                 SinkWriter w(sink, length);
                                 return stream(w).has_value() && w.complete();
                               });
    } else {
      out.set_chunked_content_provider(contentType, [stream](size_t, httplib::DataSink& sink) {
        SinkWriter w(sink, std::nullopt);
        if (!stream(w)) return false;
        sink.done();
        return true;
      });
    }
  } else if (!res.body.empty()) {
    out.set_content(res.body, contentType.empty() ? "text/plain; charset=utf-8" : contentType);
  } else if (!contentType.empty()) {
    out.set_header("Content-Type", contentType);
  }
}

}  // namespace

struct HttpServer::Impl {
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  ServerOptions options;
  std::vector<Route> routes;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> finished{false};
  std::uint16_t port = 0;
  std::mutex stopMu;

  void dispatch(const httplib::Request& hreq, httplib::Response& hres) const {
    ServerRequest req = toServerRequest(hreq);
    ServerResponse res;
    const Route* found = nullptr;
    bool otherMethod = false;
    for (const auto& r : routes) {
      std::smatch m;
      if (!std::regex_match(hreq.path, m, r.pattern)) continue;
      bool methodOK =
          r.method.empty() || r.method == req.method || (r.method == "GET" && req.method == "HEAD");
      if (!methodOK) {
        otherMethod = true;
        continue;
      }
      for (const auto& group : m) req.matches.push_back(group.str());
      found = &r;
      break;
    }
    if (found) {
      found->handler(req, res);
    } else if (otherMethod) {
      res.status = 405;
      res.body = "405 method not allowed\n";
    } else {
      res.status = 404;
      res.body = "404 page not found\n";
    }
    if (pendingSent) *pendingSent = std::move(res.sent);
    toHttplibResponse(res, hres);
  }
};

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

HttpServer::~HttpServer() {
  stop();
}

Status HttpServer::handle(std::string method, const std::string& pattern, Handler handler) {
  if (impl_->server) return fail("http server: routes must be added before start");
  try {
    impl_->routes.push_back({std::move(method), std::regex(pattern), std::move(handler)});
  } catch (const std::regex_error& e) {
    return fail("http server: invalid route pattern \"" + pattern + "\": " + e.what());
  }
  return {};
}

Status HttpServer::start() {
  if (impl_->server) return fail("http server: already started");
  const ServerOptions& o = impl_->options;
  if (o.tls) {
    std::optional<Error> tlsError;
    auto server = std::make_unique<TLSServer>(o, [&](SSL_CTX& ctx) {
      if (auto s = loadIdentity(ctx, *o.tls); !s) {
        tlsError = s.error();
        return false;
      }
      return true;
    });
    if (!server->is_valid()) return fail(tlsError.value_or(Error("http server: no TLS context")));
    impl_->server = std::move(server);
  } else {
    impl_->server = std::make_unique<PlainServer>(o);
  }
  httplib::Server& s = *impl_->server;

  // A single blocked read waits at most the shorter read limit; LimitedStream keeps the totals.
  auto perRead = std::max(std::min(o.readHeaderTimeout, o.readTimeout), 1ms);
  s.set_read_timeout(perRead);
  s.set_write_timeout(std::max(o.writeTimeout, 1ms));
  s.set_keep_alive_max_count(1);
  s.set_payload_max_length(o.maxBodyBytes);
  s.set_socket_options([](socket_t sock) {
#ifndef _WIN32
    // Like other servers on POSIX: a restarted server may take its port back at once.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    (void)sock;
#endif
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
  });
  auto dispatch = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->dispatch(req, res);
  };
  const std::string any = "[\\s\\S]*";
  s.Get(any, dispatch).Post(any, dispatch).Put(any, dispatch).Patch(any, dispatch);
  s.Delete(any, dispatch).Options(any, dispatch);

  int port =
      o.port == 0 ? s.bind_to_any_port(o.host) : (s.bind_to_port(o.host, o.port) ? o.port : -1);
  if (port <= 0) {
    impl_->server.reset();
    return fail("http server: cannot listen on " +
                joinHostPort(o.host, static_cast<std::uint16_t>(o.port)));
  }
  impl_->port = static_cast<std::uint16_t>(port);

  impl_->thread = std::thread([impl = impl_.get()] {
#ifndef _WIN32
    // A peer that goes away mid-answer must fail the write, not end the process; the
    // connection threads inherit this mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
    impl->server->listen_after_bind();
    impl->finished = true;
  });
  // stop() only reaches a server that is already running.
  while (!s.is_running() && !impl_->finished) std::this_thread::sleep_for(1ms);
  return {};
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

std::string HttpServer::addr() const {
  return joinHostPort(impl_->options.host, static_cast<std::uint16_t>(impl_->port));
}

void HttpServer::stop() {
  std::lock_guard lock(impl_->stopMu);
  if (!impl_->thread.joinable()) return;
  impl_->server->stop();
  impl_->thread.join();
}

}  // namespace base
