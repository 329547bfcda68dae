#include "tools/testsite/testsite.hpp"

#include <algorithm>

#include "base/crypto.hpp"

namespace testsite {

std::string desktopExePath(std::string_view version) {
  return std::string(desktopAssetsPath) + "Qavira-Desktop-" + std::string(version) +
         "-Windows-x64.exe";
}

std::string suiteSetupPath(std::string_view version) {
  return std::string(suiteDownloadsPath) + "Qavira-Desktop-" + std::string(version) +
         "-Windows-x64-Setup.exe";
}

Answer ok(std::string body, std::string contentType) {
  Answer a;
  a.body = std::move(body);
  a.contentType = std::move(contentType);
  return a;
}

Answer redirect(int status, std::string location) {
  Answer a;
  a.status = status;
  a.contentType = "text/html";
  a.headers.set("Location", std::move(location));
  return a;
}

base::Result<std::unique_ptr<Site>> Site::start(SiteOptions options) {
  base::SelfSignedOptions cert;
  cert.dnsNames = {options.host, options.wwwHost};
  cert.commonName = "Test academy site";
  auto identity = base::makeSelfSignedCert(cert);
  if (!identity) return base::fail(identity.error());

  base::ServerOptions server;
  server.port = options.port;
  server.tls = base::ServerTLS{identity->certPem, identity->keyPem};
  // Stalled answers are the tests' to end, not the server's.
  server.writeTimeout = std::chrono::minutes(5);
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Site> site(
      new Site(std::move(options), identity->certPem, std::make_unique<base::HttpServer>(server)));
  // The pattern matches line breaks too, which `.` would not. The plain pointer stays valid
  // because the site owns the server that holds the handler.
  auto routed = site->server_->handle(
      "", "[\\s\\S]*", [s = site.get()](const auto& req, auto& res) { s->serve(req, res); });
  if (!routed) return base::fail(routed.error());
  if (auto started = site->server_->start(); !started) return base::fail(started.error());
  return site;
}

Site::Site(SiteOptions options, std::string caPem, std::unique_ptr<base::HttpServer> server)
    : options_(std::move(options)),
      caPem_(std::move(caPem)),
      server_(std::move(server)),
      messengerWeb_(options_.messengerWeb),
      app_(options_.app) {}

Site::~Site() {
  stop();
}

void Site::stop() {
  // Raised first, so that answers waiting in `serve` or in a stream wake up instead of sitting out
  // their time while the server stops.
  stopping_.raise();
  server_->stop();
}

base::ClientOptions Site::clientOptions(base::ClientOptions base) const {
  base.caPem = caPem_;
  base.systemCAs = false;
  // Programs keep using the real host names on port 443, which match the certificate, while the
  // connection goes to the site's own port.
  for (const auto& host : {options_.host, options_.wwwHost}) {
    base.connectTo.push_back({host, 443, "127.0.0.1", port()});
  }
  return base;
}

void Site::set(std::string path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_.insert_or_assign(std::move(path), std::move(answer));
}

void Site::remove(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto it = answers_.find(path); it != answers_.end()) answers_.erase(it);
}

void Site::setAction(std::string action, Answer answer) {
  std::lock_guard lock(mu_);
  actions_.insert_or_assign(std::move(action), std::move(answer));
}

void Site::removeAction(std::string_view action) {
  std::lock_guard lock(mu_);
  if (auto it = actions_.find(action); it != actions_.end()) actions_.erase(it);
}

int Site::hits(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::optional<Seen> Site::last(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(path);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

void Site::serve(const base::ServerRequest& req, base::ServerResponse& res) {
  std::optional<Answer> found;
  {
    std::lock_guard lock(mu_);
    ++hits_[req.path];
    last_.insert_or_assign(req.path, Seen{req.method, req.target, req.headers});
    if (auto it = answers_.find(req.path); it != answers_.end()) found = it->second;
  }
  if (options_.observe) options_.observe(Seen{req.method, req.target, req.headers});
  if (!found) found = page(req);
  if (!found) {
    res.status = 404;
    res.body = "404 page not found\n";
    return;
  }
  const Answer& a = *found;
  if (a.delay.count() > 0 && stopping_.wait(a.delay)) {
    res.status = 503;
    return;
  }
  res.status = a.status;
  for (const auto& [name, value] : a.headers) res.headers.add(name, value);
  res.headers.set("Content-Type", a.contentType);

  std::string bytes = a.body + a.extra;
  bool framed = a.chunked || a.declaredLength || a.stall.count() > 0;
  if (!framed) {
    res.body = std::move(bytes);
    return;
  }
  std::optional<std::uint64_t> length;
  if (!a.chunked) length = a.declaredLength.value_or(bytes.size());
  if (length) {
    res.streamLength = *length;
    if (*length < bytes.size()) bytes.resize(static_cast<std::size_t>(*length));
  }
  res.stream = [bytes = std::move(bytes), length, stallAfter = a.stallAfter, stall = a.stall,
                stopping = stopping_](base::Writer& w) -> base::Status {
    std::string_view rest = bytes;
    if (stall.count() > 0) {
      auto first = rest.substr(0, std::min(stallAfter, rest.size()));
      if (!first.empty()) {
        if (auto s = w.write(base::asBytes(first)); !s) return s;
      }
      rest.remove_prefix(first.size());
      if (stopping.wait(stall)) return base::fail("test site stopped");
    }
    if (!rest.empty()) {
      if (auto s = w.write(base::asBytes(rest)); !s) return s;
    }
    if (length && *length > bytes.size()) return base::fail("body shorter than declared");
    return {};
  };
}

}  // namespace testsite
