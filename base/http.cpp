/*
 * Sends one HTTP request per call through a libcurl easy handle driven by a multi handle, so that
 * the loop can watch for cancellation and the header limit between steps. send checks the request,
 * sets the options and runs the loop, while libcurl calls back into a Transfer on send's stack:
 * header lines build the response head, then body bytes go to the caller or into the response. A
 * callback stops the transfer by returning a wrong count and leaves the reason in the Transfer,
 * which send reads before libcurl's own result code.
 */
#include "base/http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/openssl.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace base {

const Error errRequestCanceled("http: request canceled");

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalFoldASCII(f.first, name); });
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// del must run before name is moved from. The field ends up last in the list, wherever the old
// ones stood.
void Headers::set(std::string name, std::string value) {
  del(name);
  add(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFoldASCII(f.first, name); });
}

Client Client::withTimeout(std::chrono::milliseconds timeout) const {
  Client c = *this;
  c.options_.timeout = timeout;
  return c;
}

namespace {

using namespace std::chrono_literals;

// How often the transfer loop looks at cancellation and the response-header limit.
constexpr auto kPollInterval = 50ms;

// Runs once per process, even when threads send their first requests together. The result is kept,
// so a failed start fails later requests too and is not tried again.
Status globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return fail(std::string("http: curl_global_init: ") + curl_easy_strerror(rc));
  return {};
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using ossl::X509Ptr;

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

// A line break would end the field and start another one, and a zero byte would cut the line short
// when it is passed to libcurl as a C string.
bool validFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  // Held by reference, so the request must outlive the transfer; both stay within one call of
  // send.
  const Request& req;
  std::size_t maxHeaderBytes;
  Response resp;
  std::size_t headerBytes = 0;
  bool headersDone = false;
  bool headerOverflow = false;
  std::size_t received = 0;
  std::optional<Error> callbackError;
  const std::vector<X509Ptr>* extraCAs = nullptr;
};

// Accepts plain digits that fit in 64 bits; a sign such as +5, a list such as "5, 5" or an
// overflow gives none. Repeats are compared as text, so 5 and 5 agree while 5 and 05 do not.
std::optional<std::int64_t> declaredLength(const Headers& h) {
  if (h.has("Transfer-Encoding")) return std::nullopt;
  auto values = h.values("Content-Length");
  if (values.empty()) return std::nullopt;
  std::string_view v = trimOWS(values[0]);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0 || v.empty()) return std::nullopt;
  // Repeated fields must agree.
  for (const auto& other : values) {
    if (trimOWS(other) != v) return std::nullopt;
  }
  return n;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->headersDone) return n;  // trailers of a chunked body
  t->headerBytes += n;
  // The count includes line endings and is not reset by interim answers, so a run of them cannot
  // exceed the limit unnoticed. Returning 0 for a non-empty line makes libcurl abort.
  if (t->headerBytes > t->maxHeaderBytes) {
    t->headerOverflow = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new response head; the fields of an interim answer before it are dropped.
    auto sp = line.find(' ');
    t->resp.proto.assign(line.substr(0, sp));
    t->resp.status = 0;
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 200 OK" gives proto "HTTP/1.1" and status 200. If no number follows the space,
      // status stays 0.
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->resp.status);
    }
    t->resp.headers.clear();
    return n;
  }
  if (line.empty()) {
    // The blank line after an interim answer does not finish the head, as another status line
    // follows. 101 is the exception: no further head comes after it.
    if (t->resp.status >= 100 && t->resp.status < 200 && t->resp.status != 101) return n;
    t->headersDone = true;
    t->resp.contentLength = declaredLength(t->resp.headers);
    if (t->req.onHeaders) {
      if (auto s = t->req.onHeaders(t->resp); !s) {
        t->callbackError = s.error();
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->resp.headers.add(std::string(trimOWS(line.substr(0, colon))),
                      std::string(trimOWS(line.substr(colon + 1))));
  return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t take = n;
  const auto& limit = t->req.bodyLimit;
  // Takes one byte beyond the limit at most, which is what proves the body too long. With a limit
  // of 10, 8 bytes received and 5 arriving, take is min(5, 10 - 8 + 1) = 3, so received becomes 11
  // and the transfer stops. A body of exactly 10 bytes passes.
  if (limit) take = std::min<std::size_t>(n, *limit - std::min(*limit, t->received) + 1);
  ByteView chunk(reinterpret_cast<const std::uint8_t*>(data), take);
  if (t->req.onBody) {
    if (auto s = t->req.onBody(chunk); !s) {
      t->callbackError = s.error();
      return 0;
    }
  } else {
    t->resp.body.append(data, take);
  }
  t->received += take;
  if (limit && t->received > *limit) {
    t->resp.bodyOverLimit = true;
    return 0;  // stops the transfer; the rest of the body is never read
  }
  return n;
}

// libcurl calls this while setting up a TLS connection. The store takes its own reference to each
// certificate, so extraCAs still frees its own. The error queue is cleared because leftovers could
// be mistaken for a failure of a later TLS call.
CURLcode addTrustedCAs(CURL*, void* sslctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (const auto& cert : *t->extraCAs) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();  // a certificate already in the store is not a failure
  return CURLE_OK;
}

// The address as errors show it: no user information, query or fragment.
std::string displayURL(const URL& u) {
  return u.scheme + "://" + u.host + u.escapedPath();
}

// At least 1, because libcurl reads a timeout of 0 as a request for its default or for no limit.
long toMillis(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<std::int64_t>(d.count(), 1));
}

}  // namespace

Result<Response> Client::send(const Request& req) const {
  const ClientOptions& opt = options_;
  auto parsed = parseURL(req.url);
  if (!parsed) return fail(wrap("http", parsed.error()));
  URL u = std::move(*parsed);
  if (u.scheme != "http" && u.scheme != "https") {
    return fail("http: unsupported protocol scheme \"" + u.scheme + "\"");
  }
  if (u.host.empty()) return fail("http: no host in request URL");
  // A fragment is for the client alone and is not part of what is sent to the server.
  u.fragment.clear();
  u.rawFragment.clear();
  const std::string where = "http: " + req.method + " " + displayURL(u) + ": ";

  if (!validToken(req.method)) return fail("http: invalid method \"" + req.method + "\"");
  for (const auto& [name, value] : req.headers) {
    if (!validToken(name)) return fail("http: invalid header field name \"" + name + "\"");
    if (!validFieldValue(value))
      return fail("http: invalid header field value for \"" + name + "\"");
  }

  // The overall limit: the client's own and the caller's deadline, whichever ends first.
  auto start = Clock::now();
  std::optional<Clock::time_point> end;
  if (opt.timeout > 0ms) end = start + opt.timeout;
  if (req.deadline && (!end || *req.deadline < *end)) end = req.deadline;
  // Checked before any connection is made, so a deadline already passed costs no network traffic.
  if (end && *end <= start) return fail(Error(where + "deadline exceeded", errTimeout));

  std::vector<X509Ptr> extraCAs;
  if (!opt.caPem.empty()) {
    auto certs = ossl::loadCertificates(opt.caPem);
    if (!certs) return fail("http: no certificate found in the CA PEM");
    extraCAs = std::move(*certs);
  }

  if (auto s = globalInit(); !s) return fail(s.error());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("http: could not create a libcurl handle");
  CURL* h = easy.get();

  Transfer t{req, opt.maxResponseHeaderBytes, {}, 0, false, false, 0, std::nullopt, &extraCAs};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string target = u.toString();

  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Direct connections only, whatever the environment says about proxies.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // The body arrives as sent: Content-Encoding is left to the caller.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (opt.http2 && (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2)) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (opt.connectTimeout > 0ms) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     toMillis(opt.connectTimeout + std::max(opt.tlsHandshakeTimeout, 0ms)));
  }
  if (end) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - start);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toMillis(left));
  }

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt.systemCAs) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
#ifdef _WIN32
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  if (!extraCAs.empty()) {
    // The extra certificates go into each connection's own store.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addTrustedCAs);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  }

  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  for (const auto& c : opt.connectTo) {
    // An IPv6 address needs brackets, or its colons would be read as separators:
    // example.com:443:[::1]:8443.
    std::string to = c.toHost.find(':') != std::string::npos ? "[" + c.toHost + "]" : c.toHost;
    std::string entry =
        c.host + ":" + std::to_string(c.port) + ":" + to + ":" + std::to_string(c.toPort);
    curl_slist* l = curl_slist_append(connectTo.get(), entry.c_str());
    if (!l) return fail("http: out of memory");
    // Appending returns the head of the list, the same pointer as before once the list is not
    // empty; reset without release would free the list just extended. When appending fails, the
    // old list is still owned and gets freed.
    connectTo.release();
    connectTo.reset(l);
  }
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());

  // Request headers as given; libcurl's own Accept, Expect and form Content-Type are left out
  // unless the caller sets them.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto appendHeader = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) return false;
    headers.release();
    headers.reset(l);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    // libcurl takes "Name:" as an order to leave the header out, so a header with an empty value
    // has to be written as "Name;" to be sent.
    if (!appendHeader(value.empty() ? name + ";" : name + ": " + value))
      return fail("http: out of memory");
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!req.headers.has(name) && !appendHeader(std::string(name) + ":")) {
      return fail("http: out of memory");
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (req.method == "HEAD") {
    // Setting the method name alone would leave libcurl waiting for the body that a HEAD response
    // announces but does not carry. A body set on the request is not sent.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body || req.method == "POST") {
    // libcurl reads the body from the request itself, which outlives the transfer.
    std::string_view body = req.body ? std::string_view(*req.body) : std::string_view("", 0);
    // The explicit size lets a body contain zero bytes; without it libcurl would measure the data
    // as a C string. A POST without a body sends length 0, from a pointer that is not null.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    // POSTFIELDS turns the request into a POST, so another method, such as PUT, has to replace the
    // name.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return fail("http: could not start the request");
  std::optional<Error> stopped;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      stopped = Error(where + curl_multi_strerror(mc));
      break;
    }
    // Tested before cancellation and the header limit, so a transfer that has just finished is
    // still returned when the stop is raised at the same moment.
    if (running == 0) break;
    if (req.cancel && req.cancel->raised()) {
      stopped = errRequestCanceled;
      break;
    }
    if (!t.headersDone && opt.responseHeaderTimeout > 0ms) {
      // Time since the request could first be sent (libcurl's pre-transfer mark).
      curl_off_t ready = 0;
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &ready);
      // Zero means the connection is not ready yet, and that phase has its own limit. The mark
      // counts from the start of the transfer, so with a mark of 200 ms and a limit of 1000 ms the
      // wait ends about 1200 ms after start.
      if (ready > 0 &&
          Clock::now() - start - std::chrono::microseconds(ready) > opt.responseHeaderTimeout) {
        stopped = Error(where + "timeout awaiting response headers", errTimeout);
        break;
      }
    }
    // Wakes early when the socket has something to do, so the interval delays only the checks
    // above, not the data.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
  }
  CURLcode rc = CURLE_OK;
  if (!stopped) {
    int left = 0;
    // A multi handle reports a transfer's result only through these messages; curl_multi_perform
    // returning CURLM_OK says nothing about it.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  if (stopped) return fail(*stopped);
  // Comes before rc, since libcurl reports a transfer stopped by a callback merely as a write
  // error. The callback's own error is passed on without the method and address in front.
  if (t.callbackError) return fail(*t.callbackError);
  // Stopping at the cap is ours, whatever libcurl calls the aborted transfer.
  if (t.resp.bodyOverLimit) return std::move(t.resp);
  if (t.headerOverflow) {
    return fail(where + "server response headers exceeded " +
                std::to_string(opt.maxResponseHeaderBytes) + " bytes; aborted");
  }
  if (rc != CURLE_OK) {
    std::string text = where + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail(Error(text, errTimeout));
    return fail(text);
  }
  // The explicit move is needed because resp is a member of t; returning it plainly would copy the
  // whole body.
  return std::move(t.resp);
}

}  // namespace base
