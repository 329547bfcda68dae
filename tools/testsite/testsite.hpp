// A test academy site: HTTPS on loopback with a certificate of its own for the site's host
// names, serving what the suite's programs fetch from the site, each answer with switches that
// tests use to break it (status, redirect, encoding, declared length, extra bytes, delays).
// Besides the answers that tests set, the site has pages of its own: the desktop sign-in (login,
// probe, authorize, exchange, browser handoff), the communications page and the web app's two
// places.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/http_server.hpp"
#include "base/io.hpp"
#include "base/stop.hpp"

namespace testsite {

// The site's paths that the programs use.
inline constexpr std::string_view desktopManifestPath = "/wp-json/qv-desktop/v1/release";
inline constexpr std::string_view desktopAssetsPath =
    "/wp-content/plugins/qavira-support-launch/assets/";
inline constexpr std::string_view suiteManifestPath =
    "/wp-content/plugins/qv-messenger-install/windows-release.json";
inline constexpr std::string_view suiteDownloadsPath =
    "/wp-content/plugins/qv-messenger-install/downloads/";

// The site's own pages.
inline constexpr std::string_view adminPostPath = "/wp-admin/admin-post.php";
inline constexpr std::string_view loginPath = "/wp-login.php";
inline constexpr std::string_view communicationsPath = "/my-account/communications/";
inline constexpr std::string_view handoffPath = "/my-account/desktop-handoff/";
inline constexpr std::string_view messengerWebPath = "/messenger-web/";
inline constexpr std::string_view appPath = "/app/";
inline constexpr std::string_view appManifestPath = "/app/manifest.webmanifest";

// The desktop client's identifier and the two sign-in cookies: the system browser's and the web
// view's.
inline constexpr std::string_view desktopClientID = "qavira-desktop";
inline constexpr std::string_view browserCookieName = "qv_browser";
inline constexpr std::string_view sessionCookieName = "qv_session";

std::string desktopExePath(std::string_view version);
std::string suiteSetupPath(std::string_view version);

// One answer of the site.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/octet-stream";
  // Further header fields, such as "Location" or "Content-Encoding".
  base::Headers headers;
  // Bytes sent after the body.
  std::string extra;
  // No Content-Length: the body is sent in chunks.
  bool chunked = false;
  // A declared length other than the body's; when the body is shorter the connection is dropped
  // after it, when longer only this much is sent.
  std::optional<std::uint64_t> declaredLength;
  // Nothing is sent for this long (or until the site stops).
  std::chrono::milliseconds delay{0};
  // After `stallAfter` bytes of the body the site waits this long (or until it stops).
  std::chrono::milliseconds stall{0};
  std::size_t stallAfter = 0;
};

// A plain 200 answer.
Answer ok(std::string body, std::string contentType = "application/octet-stream");
// A redirect to `location` with `status` (301, 302, 303, 307 or 308).
Answer redirect(int status, std::string location);

// What the site saw of one request.
struct Seen {
  std::string method;
  std::string target;
  base::Headers headers;
};

struct SiteOptions {
  std::string host = "academy.example";
  std::string wwwHost = "www.academy.example";
  std::uint16_t port = 0;  // 0: any free port
  // Told of every request as it arrives, on the server's threads.
  std::function<void(const Seen&)> observe;
  // The web app's places, "/messenger-web/" and "/app/"; one switched off answers 404.
  bool messengerWeb = true;
  bool app = true;
  // How long an issued sign-in code and a browser handoff token stay valid.
  std::chrono::seconds codeLifetime{120};
  std::chrono::seconds handoffLifetime{300};
};

class Site {
 public:
  // Starts the site: a fresh certificate for both host names, listening on 127.0.0.1.
  static base::Result<std::unique_ptr<Site>> start(SiteOptions options = {});
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // "https://" + host, as the programs' origin setting names the site.
  std::string origin() const { return "https://" + options_.host; }
  std::uint16_t port() const { return server_->port(); }
  // The site's certificate, PEM: the one certificate clients must trust.
  const std::string& caPem() const { return caPem_; }
  // `base` with the site's certificate as the only trusted one and both host names on port 443
  // sent to the site's loopback port.
  base::ClientOptions clientOptions(base::ClientOptions base = {}) const;

  // Serves `answer` at `path` (exact, without query); replaces an earlier one.
  void set(std::string path, Answer answer);
  void remove(std::string_view path);
  // Requests that reached `path`, and the last one of them.
  int hits(std::string_view path) const;
  std::optional<Seen> last(std::string_view path) const;

  // Answers the admin-post action `action` with `answer` instead of the site's own handling
  // (an answer set at the admin-post path comes first); replaces an earlier one.
  void setAction(std::string action, Answer answer);
  void removeAction(std::string_view action);

  // Switches a place of the web app on or off.
  void setMessengerWeb(bool on);
  void setApp(bool on);

  // Sign-ins without HTTP, each giving the value of the cookie that carries it (empty when the
  // system has no random bytes): a system browser of `user`, and a web view of `user`.
  std::string browserCookie(std::string user);
  std::string sessionCookie(std::string user);
  // A browser handoff token issued to `user`, as the handoff page issues one (empty when the
  // system has no random bytes).
  std::string issueHandoff(std::string user, std::string view, std::string locale);
  // Exchanges that signed a web view in.
  int exchanges() const;

  // Stops the server; delayed and stalled answers end at once. Idempotent.
  void stop();

 private:
  Site(SiteOptions options, std::string caPem, std::unique_ptr<base::HttpServer> server);
  void serve(const base::ServerRequest& req, base::ServerResponse& res);

  // A request as the site's own pages read it (defined with them).
  struct Call;
  // The loopback proof that an authorize request or a handoff presentation carries.
  struct Proof {
    std::string challenge, state, redirectURI;
  };
  // An issued sign-in code.
  struct Grant {
    std::string user, view, locale;
    Proof proof;
    base::Clock::time_point expiry{};
    bool used = false;
  };
  struct Handoff {
    enum class State { issued, presented, used };
    std::string user, view, locale;
    base::Clock::time_point expiry;
    State state = State::issued;
    Proof proof{};  // once presented
  };

  // The site's own answer to a request, or none (404).
  std::optional<Answer> page(const base::ServerRequest& req);
  Answer probe(const Call& call);
  Answer login(const Call& call);
  Answer authorize(const Call& call);
  Answer exchange(const Call& call);
  Answer handoffPage(const Call& call);
  Answer present(const Call& call);
  Answer confirm(const Call& call);
  Answer communications(const Call& call);
  // The signed-in user of the call's browser or web view cookie, or empty.
  std::string browserUser(const Call& call) const;
  std::string sessionUser(const Call& call) const;
  // A code for `grant` and the redirect to its loopback address.
  Answer issueCode(Grant grant);

  SiteOptions options_;
  std::string caPem_;
  std::unique_ptr<base::HttpServer> server_;
  base::Stop stopping_;
  mutable std::mutex mu_;
  std::map<std::string, Answer, std::less<>> answers_;
  std::map<std::string, int, std::less<>> hits_;
  std::map<std::string, Seen, std::less<>> last_;
  std::map<std::string, Answer, std::less<>> actions_;
  bool messengerWeb_, app_;
  // Cookie values to their users.
  std::map<std::string, std::string, std::less<>> browsers_, sessions_;
  std::map<std::string, Grant, std::less<>> codes_;
  std::map<std::string, Handoff, std::less<>> handoffs_;
  int exchanges_ = 0;
};

}  // namespace testsite
