/*
 * Runs the HTTP client against live servers on loopback, and the HTTP server against both that
 * client and raw TCP connections. The first fixture starts one server whose routes misbehave on
 * purpose (redirects, endless bodies, silence), and its tests vary the Request and ClientOptions.
 * The second fixture lets each test start a server with its own options. Handlers run while the
 * test thread waits in send(), so what they record goes through atomics, a mutex or a promise. The
 * last two tests cover bad TLS identities and certificate checks, with certificates made on the
 * spot.
 */
#include "base/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "base/http_server.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

// "hello\n", gzip-compressed.
const std::string kGzipHello = {'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00', '\x00',
                                '\x00', '\x02', '\x03', '\xcb', '\x48', '\xcd', '\xc9',
                                '\xc9', '\xe7', '\x02', '\x00', '\x20', '\x30', '\x3a',
                                '\x36', '\x06', '\x00', '\x00', '\x00'};

// A body far larger than any socket buffer, so that a client that stops reading is noticed.
constexpr std::uint64_t kHugeBody = std::uint64_t(256) << 20;

// Sends `total` bytes in pieces of 64 KiB and returns the first write error. For kHugeBody that is
// 4096 writes, so a client that goes away is noticed long before the end.
Status writeRepeated(Writer& w, std::uint64_t total) {
  std::string chunk(64 * 1024, 'x');
  for (std::uint64_t n = 0; n < total; n += chunk.size()) {
    // The last piece is cut to fit: a total of 100000 gives one write of 65536 bytes and one of
    // 34464.
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - n));
    if (auto s = w.write(asBytes(std::string_view(chunk).substr(0, take))); !s) return s;
  }
  return {};
}

// Gives each test a fresh server with the same set of routes, started before the test body and
// stopped after it. Counters and the promise start anew too, since gtest builds a new fixture
// object for each test.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT_TRUE returns from this lambda alone, so a refused route marks the test failed while
    // SetUp goes on with the next one.
    auto add = [&](const char* method, const char* pattern, HttpServer::Handler h) {
      ASSERT_TRUE(server_.handle(method, pattern, std::move(h)));
    };
    add("GET", "/redirect", [](const ServerRequest&, ServerResponse& res) {
      res.status = 302;
      res.headers.set("Location", "/target");
    });
    add("GET", "/target", [this](const ServerRequest&, ServerResponse&) { ++targetHits_; });
    // The size comes from the path: /bytes/5000 answers with 5000 times the letter a.
    add("GET", "/bytes/(\\d+)", [](const ServerRequest& req, ServerResponse& res) {
      res.body.assign(std::stoul(req.matches[1]), 'a');
    });
    // The two forms differ in streamLength alone. With it the client learns the length from the
    // head; without it the length stays unknown until the body ends.
    add("GET", "/huge/(sized|chunked)", [this](const ServerRequest& req, ServerResponse& res) {
      if (req.matches[1] == "sized") res.streamLength = kHugeBody;
      res.stream = [](Writer& w) { return writeRepeated(w, kHugeBody); };
      // A promise takes one value, so a test must put a new promise in hugeSent_ before each
      // further request to this route.
      res.sent = [this](bool ok) { hugeSent_.set_value(ok); };
    });
    // Counts the request, then holds back the whole answer, head included, until release_ is
    // raised or 10 seconds pass.
    add("GET", "/silent", [this](const ServerRequest&, ServerResponse& res) {
      ++silentHits_;
      release_.wait(10s);
      res.body = "late";
    });
    add("GET", "/stall", [this](const ServerRequest&, ServerResponse& res) {
      // The body begins and then hangs, so the client has its head and five bytes when the wait
      // starts. That tests limits on the body, where /silent tests limits on the head.
      res.stream = [release = release_](Writer& w) -> Status {
        if (auto s = w.write(asBytes("start")); !s) return s;
        release.wait(10s);
        return {};
      };
    });
    add("GET", "/gzip", [](const ServerRequest& req, ServerResponse& res) {
      res.headers.set("Content-Encoding", "gzip");
      res.headers.set("Content-Type", "text/plain");
      // Tells the test through a response header what the client asked for, so no state has to be
      // shared with the handler.
      res.headers.set("X-Saw-Accept-Encoding", req.headers.has("Accept-Encoding") ? "yes" : "no");
      res.body = kGzipHello;
    });
    // Fills the head to a chosen size: /headers/100 carries 10000 bytes in the values alone,
    // /headers/3 only 300.
    add("GET", "/headers/(\\d+)", [](const ServerRequest& req, ServerResponse& res) {
      for (unsigned long i = 0, n = std::stoul(req.matches[1]); i < n; ++i) {
        res.headers.add("X-Fill-" + std::to_string(i), std::string(100, 'f'));
      }
      // One name in two spellings, to show that the client groups values without regard to case
      // and keeps their order.
      res.headers.add("X-Multi", "a");
      res.headers.add("x-multi", "b");
    });
    // An empty method registers the route for any method. The answer joins method, body, x-test
    // and Content-Type with bars, and a header that was not sent leaves its place empty.
    add("", "/echo", [](const ServerRequest& req, ServerResponse& res) {
      res.body = req.method + "|" + req.body + "|" + req.headers.get("x-test") + "|" +
                 req.headers.get("Content-Type");
    });
    ASSERT_TRUE(server_.start());
  }

  void TearDown() override {
    // Raised before the stop, so that handlers still waiting in /silent or /stall return at once
    // and do not sit out their 10 seconds.
    release_.raise();
    server_.stop();
  }

  // Valid once the server has started, because its port is part of addr(). `path` must begin with
  // a slash.
  std::string url(const std::string& path) const { return "http://" + server_.addr() + path; }

  Result<Response> get(const std::string& path, Client client = Client()) const {
    Request req;
    req.url = url(path);
    return client.send(req);
  }

  HttpServer server_;
  // Ends the waits in /silent and /stall; raised in TearDown alone, so during a test those routes
  // hang for up to 10 seconds.
  Stop release_;
  // Atomic because handlers count while the test thread is busy in send().
  std::atomic<int> targetHits_{0}, silentHits_{0};
  std::promise<bool> hugeSent_;
};

// The 302 itself must come back. The count of zero on /target shows that the client did not follow
// it and hide the fact.
TEST_F(HttpClientTest, ReturnsRedirectsUnfollowed) {
  auto r = get("/redirect");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.get("location"), "/target");
  EXPECT_EQ(targetHits_, 0);
}

// One byte past the cap is what tells a body that is too long from one that just fits. With a cap
// of 10, a body of 10 bytes comes back whole, and one of 11 or more comes back as 11 bytes with
// bodyOverLimit set.
TEST_F(HttpClientTest, StopsAtTheByteCap) {
  const struct {
    std::size_t size, limit;
    bool over;
  } cases[] = {{0, 0, false}, {10, 10, false}, {11, 10, true}, {5000, 100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, cap " << c.limit);
    Request req;
    req.url = url("/bytes/" + std::to_string(c.size));
    req.bodyLimit = c.limit;
    auto r = Client().send(req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->bodyOverLimit, c.over);
    // For 5000 bytes with a cap of 100 this expects 101 bytes.
    EXPECT_EQ(r->body.size(), c.over ? c.limit + 1 : c.size);
  }
}

// Reading must stop at the cap, not merely the collecting. The server's side proves it: its write
// of 256 MiB can succeed only if the client keeps reading.
TEST_F(HttpClientTest, CapLeavesTheRestOfAHugeBodyUnread) {
  for (const char* framing : {"sized", "chunked"}) {
    SCOPED_TRACE(framing);
    // A new promise for each pass, since both set_value() and get_future() may be called only once
    // on the same one. It must be in place before the request goes out.
    hugeSent_ = std::promise<bool>();
    auto sent = hugeSent_.get_future();
    std::size_t streamed = 0;
    Request req;
    req.url = url(std::string("/huge/") + framing);
    req.bodyLimit = 1000;
    req.onBody = [&](ByteView chunk) -> Status {
      streamed += chunk.size();
      return {};
    };
    auto r = Client().send(req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->bodyOverLimit);
    // The cap of 1000 plus the one byte that shows there is more; onBody is given that byte as
    // well.
    EXPECT_EQ(streamed, 1001u);
    EXPECT_TRUE(r->body.empty()) << "a streamed body is not collected";
    // A chunked answer does not announce its length, so there is nothing to compare in that pass.
    if (std::string(framing) == "sized") {
      EXPECT_EQ(r->contentLength, std::int64_t(kHugeBody));
    }
    // The server reports after its failed write, which can be later than the client's return.
    // Waiting with a limit keeps a missing report from hanging the test in get().
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(sent.get()) << "the server could send the whole body";
  }
}

// Records the callbacks as text in one list, so that their order can be checked along with their
// values. An error returned from either callback must come back unchanged as the error of send().
TEST_F(HttpClientTest, CallbacksSeeTheHeadFirstAndTheirErrorsEndTheRequest) {
  const Error stopHere("stop here");
  std::vector<std::string> events;
  Request req;
  req.url = url("/bytes/100");
  req.onHeaders = [&](const Response& r) -> Status {
    events.push_back("head " + std::to_string(r.status) + " " +
                     std::to_string(r.contentLength.value_or(-1)));
    return {};
  };
  req.onBody = [&](ByteView b) -> Status {
    events.push_back("body " + std::to_string(b.size()));
    return {};
  };
  auto r = Client().send(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 100", "body 100"}));

  events.clear();
  // onBody from the first part is still set, so any body passed on after the refusal would add an
  // event.
  req.onHeaders = [&](const Response&) -> Status { return fail(stopHere); };
  r = Client().send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == stopHere) << r.error().text();
  EXPECT_TRUE(events.empty()) << "no body after a refused head";

  // Without the head callback the request gets as far as the body, and the error can come only
  // from onBody.
  req.onHeaders = nullptr;
  req.onBody = [&](ByteView) -> Status { return fail(stopHere); };
  r = Client().send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == stopHere) << r.error().text();
}

// Tries the request deadline and the client timeout before the head and in the middle of the body,
// and the header timeout before the head. Each must end in an error that isTimeout() recognises.
TEST_F(HttpClientTest, SilentServerCannotHoldTheRequestPastItsLimit) {
  ClientOptions withTimeout;
  withTimeout.timeout = 300ms;
  ClientOptions headerLimit;
  headerLimit.responseHeaderTimeout = 300ms;
  const struct {
    const char* name;
    const char* path;
    ClientOptions options;
    bool deadline;
  } cases[] = {
      {"no head, request deadline", "/silent", {}, true},
      {"no head, client timeout", "/silent", withTimeout, false},
      {"no head, header timeout", "/silent", headerLimit, false},
      {"body stalls, request deadline", "/stall", {}, true},
      {"body stalls, client timeout", "/stall", withTimeout, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = url(c.path);
    // Set inside the loop, because a deadline is a point in time: one made with the table would
    // have passed before the later cases run.
    if (c.deadline) req.deadline = after(300ms);
    auto start = Clock::now();
    auto r = Client(c.options).send(req);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(isTimeout(r.error())) << r.error().text();
    // The limits are 300 ms. The lower bound shows that the request really waited, with some room
    // for coarse timers; the upper one lies well below the 10 seconds for which the routes hang.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(HttpClientTest, PassedDeadlineFailsWithoutContactingTheServer) {
  Request req;
  req.url = url("/silent");
  req.deadline = Clock::now() - 1ms;
  auto r = Client().send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTimeout(r.error())) << r.error().text();
  // Gives a request that was sent by mistake time to reach the handler, without which a count of
  // zero would prove little.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(silentHits_, 0);
}

// The request hangs in /silent with no time limit set, so only the raised Stop can end it within
// the 3 seconds allowed.
TEST_F(HttpClientTest, CancellationEndsTheRequest) {
  Request req;
  req.url = url("/silent");
  req.cancel = Stop();
  // The thread raises a copy of the Stop, and the request must notice: copies have to share their
  // state. `mutable` is there because a captured copy is otherwise const.
  std::thread canceller([stop = *req.cancel]() mutable {
    std::this_thread::sleep_for(200ms);
    stop.raise();
  });
  auto start = Clock::now();
  auto r = Client().send(req);
  // Joined before the first ASSERT, which may return early: destroying a std::thread that is still
  // joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errRequestCanceled)) << r.error().text();
  EXPECT_LT(Clock::now() - start, 3s);
}

// The client neither asks for compression nor undoes it. The body must equal the compressed bytes,
// and the route reports that no Accept-Encoding arrived.
TEST_F(HttpClientTest, ContentEncodingIsPassedThrough) {
  auto r = get("/gzip");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(r->body, kGzipHello);
  EXPECT_EQ(r->headers.get("X-Saw-Accept-Encoding"), "no");
}

// The same 100 headers fail under a limit of 4096 bytes and arrive complete under the default one.
// The last request shows that the small limit still lets an ordinary head through.
TEST_F(HttpClientTest, ResponseHeadersAreBoundedAndKeptWhole) {
  ClientOptions small;
  small.maxResponseHeaderBytes = 4096;
  auto r = get("/headers/100", Client(small));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("exceeded 4096 bytes"), std::string::npos) << r.error().text();

  r = get("/headers/100");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->headers.get("x-fill-99"), std::string(100, 'f'));
  // Both spellings count as one name, and the two values stay apart in the order sent.
  EXPECT_EQ(r->headers.values("X-MULTI"), (std::vector<std::string>{"a", "b"}));

  r = get("/headers/3", Client(small));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpClientTest, SendsMethodBodyAndHeadersAsGiven) {
  Request req;
  req.method = "PUT";
  req.url = url("/echo");
  req.body = "payload";
  req.headers.set("X-Test", "1");
  auto r = Client().send(req);
  ASSERT_TRUE(r) << r.error().text();
  // The empty last field matters because libcurl by default labels a POST body as form data.
  EXPECT_EQ(r->body, "PUT|payload|1|") << "no Content-Type is added";

  // The request is used again, so the body and X-Test carry over and only the method and
  // Content-Type change.
  req.method = "POST";
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  r = Client().send(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "POST|payload|1|application/x-www-form-urlencoded");
}

// Each row has one thing wrong and names a part of the message it must cause, so a request that
// failed merely to connect would not pass. The line break in a value matters because sent as it
// is, it would begin a header of its own.
TEST_F(HttpClientTest, RefusesBadRequestsBeforeConnecting) {
  const struct {
    std::string url, header, value, error;
  } cases[] = {
      {"ftp://127.0.0.1/", "X-A", "1", "unsupported protocol scheme"},
      {"http:///nohost", "X-A", "1", "no host"},
      {"http://a b/", "X-A", "1", "invalid character"},
      {"", "X-A", "1", "unsupported protocol scheme"},
      {"http://127.0.0.1/", "X-A", "1\r\nX-Injected: 1", "invalid header field value"},
      {"http://127.0.0.1/", "X A", "1", "invalid header field name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.header);
    Request req;
    req.url = c.url;
    // The header list takes bad names and values as they are; the refusal is expected from send().
    req.headers.set(c.header, c.value);
    auto r = Client().send(req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

// Sets a variable for the whole process, or removes it when `value` is null. On Windows, _putenv_s
// with an empty value removes the variable.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    // The 1 makes setenv replace a value that is already there.
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// A client that heeded these variables would connect to port 9 and not to the test server, and
// could not bring back the three bytes. For plain HTTP, libcurl reads http_proxy in lower case
// only, so that spelling counts most here.
TEST_F(HttpClientTest, IgnoresProxiesFromTheEnvironment) {
  const char* names[] = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setEnv(name, "http://127.0.0.1:9");
  auto r = get("/bytes/3");
  // Removed before the first ASSERT, because an early return would leave the variables set for the
  // tests that follow.
  for (const char* name : names) setEnv(name, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "aaa");
}

// A raw TCP connection through libcurl's connect-only mode, to talk to the server byte by byte.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) : h_(curl_easy_init()) {
    // libcurl copies option strings, so the temporary may end with this statement.
    curl_easy_setopt(h_, CURLOPT_URL, ("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
    // curl_easy_perform then returns as soon as the connection stands, without sending a request;
    // curl_easy_send and curl_easy_recv take over from there.
    curl_easy_setopt(h_, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    ok_ = curl_easy_perform(h_) == CURLE_OK;
  }
  ~RawConn() { curl_easy_cleanup(h_); }
  bool ok() const { return ok_; }
  // Makes one attempt: a partial write counts as failure, just as a broken connection does.
  bool send(std::string_view data) {
    size_t sent = 0;
    return curl_easy_send(h_, data.data(), data.size(), &sent) == CURLE_OK && sent == data.size();
  }
  // Reads until the peer closes or `limit` passes; true when it closed in time.
  bool closedWithin(std::chrono::milliseconds limit, std::string* got = nullptr) {
    auto end = Clock::now() + limit;
    char buf[4096];
    while (Clock::now() < end) {
      size_t n = 0;
      CURLcode rc = curl_easy_recv(h_, buf, sizeof buf, &n);
      // The socket does not block, so this means only that nothing has arrived yet. The short
      // sleep keeps the loop from spinning.
      if (rc == CURLE_AGAIN) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // Success with zero bytes is the peer's orderly close; any other error, such as a reset,
      // counts as closed too.
      if (rc != CURLE_OK || n == 0) return true;
      if (got) got->append(buf, n);
    }
    return false;
  }

 private:
  // Owned by this object and freed in the destructor, also when connecting failed.
  CURL* h_;
  bool ok_ = false;
};

// Starts no server by itself: a test calls start() with the options it needs, and url(), send()
// and server_ can be used only after that.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(std::move(options));
    // This route records what the tests look at later: the number of calls, the last request, and
    // whether the answer went out.
    ASSERT_TRUE(server_->handle("GET", "/items/([a-z]+)",
                                [this](const ServerRequest& req, ServerResponse& res) {
                                  ++hits_;
                                  {
                                    // Held just for the copy, since last() may read the same
                                    // object from the test thread.
                                    std::lock_guard lock(mu_);
                                    last_ = req;
                                  }
                                  res.body = "item " + req.matches[1];
                                  res.sent = [this](bool ok) { ++(ok ? sentOK_ : sentFailed_); };
                                }));
    ASSERT_TRUE(
        server_->handle("POST", "/items/([a-z]+)",
                        [](const ServerRequest&, ServerResponse& res) { res.status = 201; }));
    // With an empty method this route answers every method and returns its name.
    ASSERT_TRUE(server_->handle(
        "", "/any", [](const ServerRequest& req, ServerResponse& res) { res.body = req.method; }));
    ASSERT_TRUE(server_->start());
  }
  std::string url(const std::string& path) const { return "http://" + server_->addr() + path; }
  Result<Response> send(const std::string& method, const std::string& path,
                        Headers headers = {}) const {
    Request req;
    req.method = method;
    req.url = url(path);
    req.headers = std::move(headers);
    return Client().send(req);
  }

  // Returns a copy made under the lock, so the caller can look at it while the handler runs again.
  ServerRequest last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  std::unique_ptr<HttpServer> server_;
  std::atomic<int> hits_{0}, sentOK_{0}, sentFailed_{0};
  std::mutex mu_;
  ServerRequest last_;
};

// A pattern must match the whole path, case included, or the answer is 404. A path that matches
// under another method gives 405. HEAD is served by the GET route, with the body left out.
TEST_F(HttpServerTest, RoutesByMethodAndPattern) {
  start();
  const struct {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/items/abc", 200, "item abc"},
      {"HEAD", "/items/abc", 200, ""},
      {"POST", "/items/abc", 201, ""},
      {"DELETE", "/items/abc", 405, "405 method not allowed\n"},
      {"GET", "/items/ABC", 404, "404 page not found\n"},
      {"GET", "/items/abc/more", 404, "404 page not found\n"},
      {"DELETE", "/any", 200, "DELETE"},
      {"OPTIONS", "/any", 200, "OPTIONS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = send(c.method, c.path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers.get("Connection"), "close") << "one request per connection";
  }
}

TEST_F(HttpServerTest, HandlersSeeTheRequestAsSent) {
  start();
  Headers h;
  h.add("X-Repeat", "1");
  h.add("X-Repeat", "2");
  // %62 is the letter b, so the route matches the decoded path /items/abc, while `target` keeps
  // the text and the query as sent.
  auto r = send("GET", "/items/a%62c?x=1&y=%20", h);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "item abc");
  ServerRequest got = last();
  EXPECT_EQ(got.target, "/items/a%62c?x=1&y=%20");
  EXPECT_EQ(got.path, "/items/abc");
  EXPECT_EQ(got.headers.values("x-repeat"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(got.headers.get("Host"), server_->addr());
  // The headers hold what the client sent; where it came from is found in remoteAddr.
  EXPECT_FALSE(got.headers.has("REMOTE_ADDR"));
  // rfind with position 0 tests for a prefix. The client's port is picked by the system, so only
  // the address is compared.
  EXPECT_EQ(got.remoteAddr.rfind("127.0.0.1:", 0), 0u) << got.remoteAddr;
  // The answer is reported sent once it has gone out, which may be just after the client has it.
  for (auto end = Clock::now() + 5s; sentOK_ == 0 && Clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sentOK_, 1);
  EXPECT_EQ(sentFailed_, 0);
}

// The limit of 4096 bytes covers the whole head: padding of 2000 bytes fits, 5000 alone is too
// much.
TEST_F(HttpServerTest, RefusesOversizedRequestHeads) {
  ServerOptions o;
  o.maxHeaderBytes = 4096;
  start(o);
  Headers small, big;
  small.set("X-Pad", std::string(2000, 'p'));
  big.set("X-Pad", std::string(5000, 'p'));
  auto r = send("GET", "/items/abc", small);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);

  r = send("GET", "/items/abc", big);
  if (r) {  // else the connection was dropped while the client was still sending
    EXPECT_EQ(r->status, 400);
  }
  // Only the small request may reach the handler.
  EXPECT_EQ(hits_, 1);
}

TEST_F(HttpServerTest, DropsAClientThatDribblesItsHead) {
  ServerOptions o;
  o.readHeaderTimeout = 300ms;
  start(o);
  RawConn conn(server_->port());
  ASSERT_TRUE(conn.ok());
  // The blank line that ends a head is left out, so the server has to go on waiting for more.
  ASSERT_TRUE(conn.send("GET /items/abc HTTP/1.1\r\nHost: x\r\n"));
  // A byte every 100 milliseconds keeps every single read short; the head's limit still holds.
  auto start = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - start < 3s) {
    // Waiting for the close also sets the pace, one byte in up to 100 ms. A send that fails means
    // the same as a close that was seen.
    closed = !conn.send("X") || conn.closedWithin(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(hits_, 0);
}

TEST_F(HttpServerTest, StopEndsServingAndIsIdempotent) {
  start();
  // Read while the server runs, to have a port to try after the stop.
  std::uint16_t port = server_->port();
  EXPECT_NE(port, 0);
  server_->stop();
  server_->stop();
  RawConn conn(port);
  EXPECT_FALSE(conn.ok()) << "nothing listens after stop";
}

// A bad pattern is refused when the route is added, a bad TLS identity when the server starts.
TEST(HttpServer, RejectsBadRoutesAndTLSIdentities) {
  HttpServer s;
  EXPECT_FALSE(s.handle("GET", "/(unclosed", [](const ServerRequest&, ServerResponse&) {}));

  auto id = makeSelfSignedCert();
  auto other = makeSelfSignedCert();
  ASSERT_TRUE(id && other);
  ServerOptions mismatched;
  // Both halves are valid by themselves, but the key belongs to another certificate.
  mismatched.tls = ServerTLS{id->certPem, other->keyPem};
  EXPECT_FALSE(HttpServer(mismatched).start());
  ServerOptions garbage;
  garbage.tls = ServerTLS{"not a certificate", id->keyPem};
  EXPECT_FALSE(HttpServer(garbage).start());
}

// A self-signed certificate for `dnsName` that serves as its own CA. libcurl refuses
// certificates whose issuer name is empty, so this one is named.
Result<TlsIdentity> namedTestCert(const std::string& dnsName) {
  // Being self-signed, the certificate has its own subject as issuer, so the common name fills
  // both.
  SelfSignedOptions o;
  o.dnsNames = {dnsName};
  o.commonName = "Qavira Test CA";
  return makeSelfSignedCert(o);
}

TEST(HttpsClient, TrustsTheGivenCAForAMappedHost) {
  auto id = namedTestCert("academy.example");
  // Made for the same name but with its own key, so the case that trusts it can fail only over the
  // issuer, not over the name.
  auto stranger = namedTestCert("academy.example");
  ASSERT_TRUE(id && stranger);
  ServerOptions o;
  o.tls = ServerTLS{id->certPem, id->keyPem};
  HttpServer server(o);
  std::string host;
  ASSERT_TRUE(server.handle("GET", "/hello", [&](const ServerRequest& req, ServerResponse& res) {
    host = req.headers.get("Host");
    res.body = "hi";
  }));
  ASSERT_TRUE(server.start());

  // Maps `name` on port 443 to the local server. URL, Host header and certificate check keep the
  // name while the connection goes to 127.0.0.1. It reads the port, so it must be called after
  // start().
  auto options = [&](std::string name, std::string ca, bool system) {
    ClientOptions c;
    c.caPem = std::move(ca);
    c.systemCAs = system;
    c.connectTo = {{std::move(name), 443, "127.0.0.1", server.port()}};
    return c;
  };
  const struct {
    const char* name;
    std::string url;
    ClientOptions options;
    bool ok;
  } cases[] = {
      {"test CA with the system store", "https://academy.example/hello",
       options("academy.example", id->certPem, true), true},
      {"test CA alone", "https://academy.example/hello",
       options("academy.example", id->certPem, false), true},
      {"system store only", "https://academy.example/hello", options("academy.example", "", true),
       false},
      {"another CA", "https://academy.example/hello",
       options("academy.example", stranger->certPem, false), false},
      {"name not in the certificate", "https://other.example/hello",
       options("other.example", id->certPem, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = c.url;
    auto r = Client(c.options).send(req);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::to_string(r->status) : r.error().text());
    if (r) {
      EXPECT_EQ(r->body, "hi");
      // The name from the URL, without the mapped address or port; 443 is the default for https
      // and is left out.
      EXPECT_EQ(host, "academy.example");
    }
  }

  // No address mapping is set here: the unusable CA text alone has to end the request, as the
  // message shows.
  ClientOptions badPEM;
  badPEM.caPem = "not pem";
  Request req;
  req.url = "https://academy.example/hello";
  auto r = Client(badPEM).send(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no certificate"), std::string::npos) << r.error().text();
  // The handler writes to `host`, which is destroyed before `server`, so serving ends here first.
  server.stop();
}

}  // namespace
}  // namespace base
