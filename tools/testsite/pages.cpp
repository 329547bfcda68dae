// The site's own pages: the login, the desktop sign-in (probe, authorize, exchange, browser
// handoff), the communications page and the web app's two places. State lives under the site's
// mutex; random values are drawn before it is taken.
#include <algorithm>
#include <array>
#include <charconv>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "tools/testsite/testsite.hpp"

namespace testsite {

// Answers requests for the site's built-in pages and runs the desktop sign-in. Site::page parses a
// request into a Call and hands it to the handler for its path or action. Two routes lead to a
// one-time code: authorize checks the proof in the query, while the handoff goes from handoffPage
// through present to confirm; both end in issueCode. exchange then trades the code and its
// verifier for a session cookie, which probe and communications read. Browser sign-ins, sessions,
// handoffs and codes are maps under mu_, which many helpers lock themselves, so no handler may
// call those while holding it.
struct Site::Call {
  explicit Call(const base::ServerRequest& r) : req(r) {}
  // A reference, so a Call must not outlive the request it was made from.
  const base::ServerRequest& req;
  // HEAD counts as get. For any other method, such as PUT, both stay false.
  bool get = false, post = false;
  // The parsed query (empty when it does not parse), and the form body of a POST.
  base::Values query, form;
  // Tells a query that failed to parse from one that is merely empty.
  bool queryOK = false;
  // The admin-post action: from the query of a GET, from the form of a POST.
  std::string action;
  // The transparent comparison lets a lookup use another string type without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> cookies;
};

namespace {

// The accepted views and locales. Values found here hold plain lower-case letters, which is why
// later code puts them into addresses and HTML unescaped.
constexpr std::array kViews = {"mail", "chat", "call", "voice", "video"};
constexpr std::array kLocales = {"en", "hy", "ru", "cs"};

template <std::size_t N>
bool oneOf(const std::array<const char*, N>& names, std::string_view s) {
  // Comparing with a string_view compares the characters, not the addresses of the literals.
  return std::find(names.begin(), names.end(), s) != names.end();
}

// The one value of `key`, or none when it is missing or repeated.
std::optional<std::string> single(const base::Values& v, std::string_view key) {
  // "state=a&state=b" gives none rather than a choice between the two, so a repeated field is
  // refused like a missing one.
  if (v.count(key) != 1) return std::nullopt;
  return v.get(key);
}

// The "name=value" pairs of every Cookie field; the first of a name wins, as browsers send the
// most specific first.
std::map<std::string, std::string, std::less<>> parseCookies(const base::Headers& headers) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& field : headers.values("Cookie")) {
    std::string_view rest = field;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      // Without a semicolon `semi` is npos, and substr then takes the whole remainder.
      auto pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (pair.starts_with(' ')) pair.remove_prefix(1);
      auto eq = pair.find('=');
      // Skips pairs without "=" or without a name. From "a=1; b; =x; a=2" just a=1 is kept: "b"
      // and "=x" are skipped here, and emplace leaves the first "a" alone.
      if (eq == std::string_view::npos || eq == 0) continue;
      out.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    }
  }
  return out;
}

// Escapes both kinds of quotes, so the result fits element text and quoted attribute values alike.
// Input is read once, character by character, so an "&" written by an earlier replacement is not
// escaped again.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An HTML page; `head` holds further elements of the head, `bodyClass` the body's class.
Answer html(int status, std::string_view title, std::string_view body, std::string_view head = {},
            std::string_view bodyClass = {}) {
  // The title and the body class are escaped here, but `head` and `body` go in as they are:
  // callers must escape any outside text in them.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += escapeHTML(title);
  page += "</title>\n";
  page += head;
  page += "</head>\n<body";
  if (!bodyClass.empty()) page += " class=\"" + escapeHTML(bodyClass) + "\"";
  page += ">\n";
  page += body;
  page += "</body>\n</html>\n";
  Answer a = ok(std::move(page), "text/html; charset=utf-8");
  a.status = status;
  return a;
}

Answer text(int status, std::string body) {
  Answer a = ok(std::move(body) + "\n", "text/plain; charset=utf-8");
  a.status = status;
  return a;
}

// The body must already be valid JSON; nothing is escaped or added here.
Answer json(int status, std::string body) {
  Answer a = ok(std::move(body), "application/json; charset=utf-8");
  a.status = status;
  return a;
}

// The name and value are not escaped, so they must be free of semicolons and control characters;
// the hexadecimal ids passed here are. With no lifetime given, browsers keep the cookie for their
// session. SameSite=Lax still lets it go along when another site or program opens a page here by
// GET.
Answer withCookie(Answer a, std::string_view name, std::string_view value) {
  a.headers.add("Set-Cookie", std::string(name) + "=" + std::string(value) +
                                  "; Path=/; Secure; HttpOnly; SameSite=Lax");
  return a;
}

// The login form, which sends the browser on to `redirectTo` once signed in.
Answer loginForm(std::string_view redirectTo) {
  // The field names "log" and "redirect_to" are those that Site::login reads. The target may come
  // straight from a query, hence the escaping inside the attribute.
  std::string body =
      "<p>Sign in to the academy.</p>\n"
      "<form id=\"loginform\" method=\"post\" action=\"/wp-login.php\">\n"
      "<p><label for=\"user_login\">Username</label>\n"
      "<input type=\"text\" name=\"log\" id=\"user_login\"></p>\n"
      "<input type=\"hidden\" name=\"redirect_to\" value=\"" +
      escapeHTML(redirectTo) +
      "\">\n"
      "<p><input type=\"submit\" id=\"wp-submit\" value=\"Log In\"></p>\n"
      "</form>\n";
  return html(200, "Log In", body);
}

// 32 random bytes in `kind` (a Base64 kind, or hexadecimal when none); empty without random
// bytes.
std::string randomText(std::optional<base::Base64> kind = std::nullopt) {
  // 32 bytes make 64 hexadecimal digits, or 43 characters of unpadded Base64. Callers must check
  // for the empty result, or they would store an entry under an empty key.
  auto bytes = base::randomBytes(32);
  if (!bytes) return {};
  return kind ? base::base64Encode(*bytes, *kind) : base::hexEncode(*bytes);
}

bool isLowerHex(std::string_view s, std::size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool isChallenge(std::string_view s) {
  // 32 bytes are 256 bits, and at 6 bits a character they need 43 characters without padding. A
  // padded form of 44 characters is refused. The decoding below checks the alphabet and the size
  // of the result.
  if (s.size() != 43) return false;
  auto bytes = base::base64Decode(s, base::Base64::URLRaw);
  return bytes && bytes->size() == 32;
}

// Exactly "http://127.0.0.1:PORT/qv-desktop-callback" with a decimal port 1 to 65535.
bool isLoopbackRedirect(std::string_view s) {
  constexpr std::string_view prefix = "http://127.0.0.1:", path = "/qv-desktop-callback";
  // The prefix and the path cannot overlap in a string that passes both tests, so the length
  // computed next does not wrap below zero.
  if (!s.starts_with(prefix) || !s.ends_with(path)) return false;
  // For port 8080 the whole text has 41 characters; less 17 for the prefix and 20 for the path, 4
  // are left, "8080".
  auto port = s.substr(prefix.size(), s.size() - prefix.size() - path.size());
  // At most five digits and no leading zero, so a port has one spelling and port 0 is refused.
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Five digits can still be too much: 65536 parses but fails the upper bound. Requiring the end
  // of the text refuses "80a".
  return ec == std::errc() && end == port.data() + port.size() && n <= 65535;
}

// What is wrong with the loopback proof among `v`, or empty.
std::string proofProblem(const base::Values& v) {
  if (auto c = single(v, "challenge"); !c || !isChallenge(*c)) return "invalid challenge";
  // The state is limited to lower-case hexadecimal because later code relies on it: issueCode adds
  // it to an address and handoffPage shows its first six digits, both unescaped.
  if (auto s = single(v, "state"); !s || !isLowerHex(*s, 64)) return "invalid state";
  if (auto r = single(v, "redirect_uri"); !r || !isLoopbackRedirect(*r)) {
    return "invalid redirect_uri";
  }
  return {};
}

// What is wrong with the client_id, view and locale among `v`, or empty.
std::string destinationProblem(const base::Values& v) {
  // A missing or repeated client_id gives an empty optional, which compares unequal to the
  // expected id.
  if (single(v, "client_id") != desktopClientID) return "invalid client_id";
  if (auto view = single(v, "view"); !view || !oneOf(kViews, *view)) return "invalid view";
  if (auto l = single(v, "locale"); !l || !oneOf(kLocales, *l)) return "invalid locale";
  return {};
}

// The probe page with the sign-in marker, or without it when `marker` is empty.
Answer probePage(std::string_view marker) {
  std::string head;
  if (!marker.empty()) {
    head = "<meta name=\"qv-desktop-signin\" content=\"" + escapeHTML(marker) + "\">\n";
  }
  return html(200, "Qavira Desktop sign-in", "<p>Checking the desktop sign-in.</p>\n", head);
}

// The web app's page at one of its places.
Answer appPage(std::string_view head) {
  return html(200, "Qavira Messenger", "<p>The messenger web app.</p>\n", head);
}

}  // namespace

// Returns none when the path, or the method on that path, is not handled here, or when that part
// of the web app is switched off.
std::optional<Answer> Site::page(const base::ServerRequest& req) {
  Call call(req);
  call.get = req.method == "GET" || req.method == "HEAD";
  call.post = req.method == "POST";
  auto question = req.target.find('?');
  if (auto q = base::parseQuery(question == std::string::npos ? std::string_view()
                                                              : req.target.substr(question + 1))) {
    call.query = std::move(*q);
    call.queryOK = true;
  }
  // A prefix match, so a trailing "; charset=UTF-8" is accepted. With another content type the
  // form stays empty, and the handlers then refuse it for lack of fields.
  if (call.post && base::asciiLower(req.headers.get("Content-Type"))
                       .starts_with("application/x-www-form-urlencoded")) {
    if (auto f = base::parseQuery(req.body)) call.form = std::move(*f);
  }
  call.cookies = parseCookies(req.headers);
  const std::string& path = req.path;

  if (path == adminPostPath) {
    // An unreadable query is an error of its own for a GET here. On the other paths it counts as
    // an empty one.
    if (call.get && !call.queryOK) return text(400, "invalid query");
    call.action = (call.post ? call.form : call.query).get("action");
    {
      std::lock_guard lock(mu_);
      // Configured answers win over the built-in handlers, whatever the method. The answer is
      // copied while the lock is held, and the block ends before the handlers run because they
      // lock mu_ themselves.
      if (auto it = actions_.find(call.action); it != actions_.end()) return it->second;
    }
    if (call.get && call.action == "qv_desktop_probe") return probe(call);
    if (call.get && call.action == "qv_desktop_authorize") return authorize(call);
    if (call.post && call.action == "qv_desktop_exchange") return exchange(call);
    if (call.post && call.action == "qv_desktop_handoff_present") return present(call);
    if (call.post && call.action == "qv_desktop_handoff_confirm") return confirm(call);
    return text(400, "unknown action");
  }
  if (path == loginPath) {
    if (call.get) return loginForm(call.query.get("redirect_to"));
    if (call.post) return login(call);
    return std::nullopt;
  }
  // From here on the paths are read-only pages, so methods other than GET and HEAD end here.
  if (!call.get) return std::nullopt;
  if (path == communicationsPath) return communications(call);
  if (path == handoffPath) return handoffPage(call);
  bool messengerWeb, app;
  {
    // The switches are copied so that the pages are built without the lock.
    std::lock_guard lock(mu_);
    messengerWeb = messengerWeb_;
    app = app_;
  }
  if (path.starts_with(messengerWebPath)) {
    if (!messengerWeb) return std::nullopt;
    return appPage({});
  }
  // Must come before the test for the app's prefix, which the manifest's address also matches;
  // otherwise the browser would get the HTML page instead of the manifest.
  if (path == appManifestPath) {
    if (!app) return std::nullopt;
    return ok(R"({"name":"Qavira Messenger","scope":"/app/","start_url":"/app/"})",
              "application/manifest+json");
  }
  if (path.starts_with(appPath)) {
    if (!app) return std::nullopt;
    return appPage("<link rel=\"manifest\" href=\"/app/manifest.webmanifest\">\n");
  }
  return std::nullopt;
}

// The user signed in through the login form, or empty when the cookie is missing or unknown. It
// locks mu_, so callers must not hold it.
std::string Site::browserUser(const Call& call) const {
  auto cookie = call.cookies.find(browserCookieName);
  if (cookie == call.cookies.end()) return {};
  std::lock_guard lock(mu_);
  auto it = browsers_.find(cookie->second);
  return it == browsers_.end() ? std::string() : it->second;
}

// The same lookup for the other cookie, which exchange hands out. A browser sign-in alone does not
// make a session.
std::string Site::sessionUser(const Call& call) const {
  auto cookie = call.cookies.find(sessionCookieName);
  if (cookie == call.cookies.end()) return {};
  std::lock_guard lock(mu_);
  auto it = sessions_.find(cookie->second);
  return it == sessions_.end() ? std::string() : it->second;
}

std::string Site::browserCookie(std::string user) {
  std::string id = randomText();
  // Nothing is stored when there are no random bytes, and the empty id tells the caller so.
  if (id.empty()) return {};
  std::lock_guard lock(mu_);
  browsers_.insert_or_assign(id, std::move(user));
  return id;
}

std::string Site::sessionCookie(std::string user) {
  std::string id = randomText();
  if (id.empty()) return {};
  std::lock_guard lock(mu_);
  sessions_.insert_or_assign(id, std::move(user));
  return id;
}

// Ties a new token to a user, a view and a locale. The view and locale are stored unchecked;
// handoffPage checks them before it calls this.
std::string Site::issueHandoff(std::string user, std::string view, std::string locale) {
  std::string token = randomText();
  if (token.empty()) return {};
  Handoff h{std::move(user), std::move(view), std::move(locale),
            base::Clock::now() + options_.handoffLifetime};
  std::lock_guard lock(mu_);
  handoffs_.insert_or_assign(token, std::move(h));
  return token;
}

// Counts the exchanges that led to a session; refused ones are not included.
int Site::exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

void Site::setMessengerWeb(bool on) {
  std::lock_guard lock(mu_);
  messengerWeb_ = on;
}

void Site::setApp(bool on) {
  std::lock_guard lock(mu_);
  app_ = on;
}

Answer Site::login(const Call& call) {
  std::string user = call.form.get("log");
  // The name is all that is looked at, as the form has no password field. An empty one is refused
  // because an empty user means "not signed in" everywhere else.
  if (user.empty()) return text(400, "a user name is needed");
  std::string id = browserCookie(user);
  if (id.empty()) return text(500, "no random bytes");
  // Only places on this site: a path (not "//host", which browsers read as another host) or
  // an address on one of the site's host names.
  std::string to = call.form.get("redirect_to");
  // The backslash case is there because browsers read "/\host" like "//host", as another host.
  bool local = to.starts_with('/') && !to.starts_with("//") && !to.starts_with("/\\");
  if (!local) {
    auto url = base::parseURL(to);
    local = url && (url->scheme == "https" || url->scheme == "http") && !url->user &&
            (url->hostname() == options_.host || url->hostname() == options_.wwwHost);
  }
  // A target elsewhere, or none at all, is not an error: the sign-in holds and the browser goes to
  // "/".
  return withCookie(redirect(302, local ? to : "/"), browserCookieName, id);
}

Answer Site::probe(const Call& call) {
  const auto& q = call.query;
  // Has to come first, since the view and locale are put into the address below without escaping.
  if (auto why = destinationProblem(q); !why.empty()) return text(400, why);
  std::string communications = origin() + std::string(communicationsPath) +
                               "?qv_view=" + q.get("view") + "&qv_ui=" + q.get("locale");
  // Looked up before the block below, as it takes the same lock.
  std::string user = sessionUser(call);
  if (!q.has("handoff")) {
    // Without a handoff any session will do: the browser goes on to the communications page, or
    // the marker "required" asks for a sign-in.
    return user.empty() ? probePage("required") : redirect(302, communications);
  }
  std::string owner;
  {
    std::lock_guard lock(mu_);
    auto it = handoffs_.find(q.get("handoff"));
    // Just the expiry is tested, not the state, so a handoff that has been presented or used still
    // names its owner until it expires.
    if (it != handoffs_.end() && base::Clock::now() < it->second.expiry) owner = it->second.user;
  }
  // An unknown or expired handoff gives a page without a marker, whether or not there is a
  // session. For a live one the marker is "required" without a session and "mismatch" when the
  // session belongs to someone else.
  if (owner.empty()) return probePage({});
  if (user.empty()) return probePage("required");
  return user == owner ? redirect(302, communications) : probePage("mismatch");
}

Answer Site::authorize(const Call& call) {
  static constexpr std::array kKeys = {"action",       "challenge", "client_id", "locale",
                                       "redirect_uri", "state",     "view"};
  const auto& q = call.query;
  // This loop refuses foreign keys and the next one missing or repeated keys, so a request that
  // passes has exactly these seven, and q.get below has one value to return.
  for (const auto& [key, value] : q) {
    if (!oneOf(kKeys, key)) return text(400, "unexpected parameter " + key);
  }
  for (const char* key : kKeys) {
    if (q.count(key) != 1) return text(400, std::string(key) + " must be given exactly once");
  }
  if (auto why = proofProblem(q); !why.empty()) return text(400, why);
  if (auto why = destinationProblem(q); !why.empty()) return text(400, why);
  std::string user = browserUser(call);
  // Asked after the checks, so a malformed request fails without a login. The form carries the
  // whole target, which brings the browser back to this same request once signed in.
  if (user.empty()) return loginForm(call.req.target);
  return issueCode(Grant{user, q.get("view"), q.get("locale"),
                         Proof{q.get("challenge"), q.get("state"), q.get("redirect_uri")}});
}

// Stores the grant under a fresh code and sends the browser to the loopback address with it. It
// locks mu_, so callers must have released it.
Answer Site::issueCode(Grant grant) {
  std::string code = randomText(base::Base64::URLRaw);
  if (code.empty()) return text(500, "no random bytes");
  // Built before the grant is moved away below. The checked redirect address ends in its fixed
  // path, so "?" rightly starts the query, and the code and state need no escaping.
  std::string location = grant.proof.redirectURI + "?code=" + code + "&state=" + grant.proof.state;
  grant.expiry = base::Clock::now() + options_.codeLifetime;
  std::lock_guard lock(mu_);
  codes_.insert_or_assign(code, std::move(grant));
  return redirect(302, std::move(location));
}

Answer Site::exchange(const Call& call) {
  const auto& f = call.form;
  auto refuse = [](std::string_view why) {
    return html(400, "Sign-in failed",
                "<p>The desktop sign-in failed: " + escapeHTML(why) + ".</p>\n");
  };
  // Refused before the lookup, so a request without a single code uses nothing up.
  std::optional<std::string> code = single(f, "code");
  if (!code) return refuse("no code");
  // Drawn before the lock and before the code is checked. If it fails, the code has not been
  // marked as used and can still be tried.
  std::string id = randomText();
  if (id.empty()) return text(500, "no random bytes");
  std::string why, location;
  {
    std::lock_guard lock(mu_);
    auto it = codes_.find(*code);
    if (it == codes_.end()) {
      why = "unknown code";
    } else {
      Grant& g = it->second;
      // The same derivation as PKCE's S256 method: the SHA-256 of the verifier in unpadded
      // URL-safe Base64. A missing verifier is hashed as empty text here, but the last condition
      // below refuses it.
      std::string challenge = base::base64Encode(base::sha256(single(f, "verifier").value_or("")),
                                                 base::Base64::URLRaw);
      // The first problem found is the one reported, so a second try with a code says that it was
      // used even if it has expired as well.
      if (g.used) {
        why = "the code was used";
      } else if (base::Clock::now() >= g.expiry) {
        why = "the code expired";
      } else if (single(f, "client_id") != desktopClientID) {
        why = "invalid client_id";
      } else if (single(f, "redirect_uri") != g.proof.redirectURI) {
        why = "another redirect_uri";
      } else if (single(f, "state") != g.proof.state) {
        why = "another state";
      } else if (!single(f, "verifier") || challenge != g.proof.challenge) {
        why = "the verifier does not match the challenge";
      }
      // A code is tried once, whatever the outcome.
      g.used = true;
      // The check, the marking and the new session share one lock, so two requests with the same
      // code cannot both succeed.
      if (why.empty()) {
        sessions_.insert_or_assign(id, g.user);
        ++exchanges_;
        location = origin() + std::string(communicationsPath) + "?qv_view=" + g.view +
                   "&qv_ui=" + g.locale;
      }
    }
  }
  if (!why.empty()) return refuse(why);
  // 303 makes the browser fetch the next page with GET after this POST.
  return withCookie(redirect(303, location), sessionCookieName, id);
}

// Serves both ends of the browser's side: without a token it issues a handoff and links to it,
// with one it shows how far that handoff has come. Both need a browser sign-in, and the login
// returns to the same address.
Answer Site::handoffPage(const Call& call) {
  std::string user = browserUser(call);
  if (user.empty()) return loginForm(call.req.target);
  const auto& q = call.query;
  if (!q.has("token")) {
    auto view = single(q, "qv_view"), locale = single(q, "qv_ui");
    if (!view || !oneOf(kViews, *view) || !locale || !oneOf(kLocales, *locale)) {
      return text(400, "invalid qv_view or qv_ui");
    }
    // A new token on every load without one; earlier tokens stay valid until they expire or are
    // used.
    std::string token = issueHandoff(user, *view, *locale);
    if (token.empty()) return text(500, "no random bytes");
    // The values go in unescaped: view and locale come from the fixed lists and the token is
    // hexadecimal.
    return html(200, "Open Qavira Desktop",
                "<p><a id=\"qv-open-desktop\" href=\"qavira-desktop-browser:open/" + *view + "/" +
                    *locale + "/" + token +
                    "\">Open Qavira Desktop</a></p>\n"
                    "<p><a id=\"qv-desktop-handoff\" href=\"" +
                    std::string(handoffPath) + "?token=" + token +
                    "\">Continue here once Qavira Desktop shows a code</a></p>\n");
  }
  std::string token = q.get("token");
  std::optional<Handoff> h;
  {
    std::lock_guard lock(mu_);
    // Copied out, so that the checks and the page below work on one consistent state without the
    // lock.
    if (auto it = handoffs_.find(token); it != handoffs_.end()) h = it->second;
  }
  // A token that is unknown, used, expired or another user's gets the same answer, which does not
  // tell the cases apart.
  if (!h || h->user != user || h->state == Handoff::State::used ||
      base::Clock::now() >= h->expiry) {
    return text(400, "invalid handoff");
  }
  // The desktop has not sent its proof yet. Loading this address again after present has run leads
  // on to the code.
  if (h->state == Handoff::State::issued) {
    return html(200, "Qavira Desktop sign-in",
                "<p id=\"qv-desktop-waiting\">Waiting for Qavira Desktop.</p>\n");
  }
  // The state is lower-case hexadecimal, so its letters are "a" to "f".
  std::string code = h->proof.state.substr(0, 6);
  // A state starting "3fa9c0" is shown as "3FA9C0".
  std::transform(code.begin(), code.end(), code.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
  // The token can be inserted unescaped because it matched a stored key, and those are
  // hexadecimal. The form posts to Site::confirm.
  return html(200, "Qavira Desktop sign-in",
              "<p>Qavira Desktop shows the code <strong id=\"qv-desktop-code\">" + code +
                  "</strong>. Continue only if they match.</p>\n"
                  "<form method=\"post\" action=\"/wp-admin/admin-post.php\">\n"
                  "<input type=\"hidden\" name=\"action\" value=\"qv_desktop_handoff_confirm\">\n"
                  "<input type=\"hidden\" name=\"handoff\" value=\"" +
                  token +
                  "\">\n"
                  "<button type=\"submit\" id=\"qv-desktop-confirm\">Continue</button>\n"
                  "</form>\n");
}

// Takes the proof for an issued handoff. It needs no cookie: the token itself names the handoff.
// Every refusal gives the same 400 answer.
Answer Site::present(const Call& call) {
  const auto& f = call.form;
  Answer invalid = json(400, R"({"status":"invalid"})");
  if (single(f, "client_id") != desktopClientID || !proofProblem(f).empty()) return invalid;
  auto token = single(f, "handoff"), view = single(f, "view"), locale = single(f, "locale");
  if (!token || !view || !locale) return invalid;
  // Held from the lookup to the change of state, so of two requests for one token just the first
  // is accepted.
  std::lock_guard lock(mu_);
  auto it = handoffs_.find(*token);
  if (it == handoffs_.end()) return invalid;
  Handoff& h = it->second;
  // The view and locale must be those the token was issued for.
  if (h.state != Handoff::State::issued || base::Clock::now() >= h.expiry || h.view != *view ||
      h.locale != *locale) {
    return invalid;
  }
  // Leaving the issued state fixes the proof: a later request cannot replace it, so the code the
  // user compares belongs to the proof that confirm passes on.
  h.state = Handoff::State::presented;
  h.proof = Proof{f.get("challenge"), f.get("state"), f.get("redirect_uri")};
  return json(200, R"({"status":"ready"})");
}

Answer Site::confirm(const Call& call) {
  // Looked up before the block, since browserUser locks mu_ too.
  std::string user = browserUser(call);
  auto token = single(call.form, "handoff");
  std::optional<Grant> grant;
  {
    std::lock_guard lock(mu_);
    // A missing or repeated token ends up like an unknown one, at end().
    auto it = token ? handoffs_.find(*token) : handoffs_.end();
    if (it != handoffs_.end()) {
      Handoff& h = it->second;
      if (!user.empty() && h.user == user && h.state == Handoff::State::presented &&
          base::Clock::now() < h.expiry) {
        // Marked under the same lock as the check, so a second confirmation gets no second code.
        // It also stays used if issueCode then finds no random bytes.
        h.state = Handoff::State::used;
        grant = Grant{h.user, h.view, h.locale, h.proof};
      }
    }
  }
  if (!grant) return text(400, "invalid handoff");
  // Called after the block has released mu_, because issueCode locks it again.
  return issueCode(std::move(*grant));
}

Answer Site::communications(const Call& call) {
  std::string user = sessionUser(call);
  // Goes by the session cookie from exchange, not by the browser sign-in. The "logged-in" body
  // class and the user's name appear on this branch alone.
  if (!user.empty()) {
    return html(200, "Communications",
                "<p id=\"qv-signed-in\">Signed in as " + escapeHTML(user) + "</p>\n", {},
                "logged-in");
  }
  // The request's own target is sent along so that the login leads back to this page with its view
  // and locale. It is escaped because its query is free text.
  return html(200, "Communications",
              "<form class=\"woocommerce-form woocommerce-form-login login\" method=\"post\" "
              "action=\"/wp-login.php\">\n"
              "<p><label for=\"username\">Username</label>\n"
              "<input type=\"text\" name=\"log\" id=\"username\"></p>\n"
              "<input type=\"hidden\" name=\"redirect_to\" value=\"" +
                  escapeHTML(call.req.target) +
                  "\">\n"
                  "<p><button type=\"submit\" class=\"woocommerce-button button\">Log in</button>"
                  "</p>\n"
                  "</form>\n");
}

}  // namespace testsite
