// The test site's side of the desktop sign-in, driven over HTTPS as the Messenger, its web view
// and the system browser drive it: the login, the probe's markers, authorize and exchange with
// their checks, the browser handoff, the communications page and the web app's places.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "tools/testsite/testsite.hpp"

namespace testsite {
namespace {

using namespace std::chrono_literals;

// RFC 7636, appendix B.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The S256 form of kVerifier: its SHA-256 digest in base64url without padding, so 32 bytes become
// 43 characters. The two constants change only together; with a mismatched pair, the exchanges
// expected to succeed would be refused.
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// Authorize takes a state of 64 characters in lower case: AuthorizeRefusesEveryFlawedParameter has
// 63 of them, and 64 capitals, refused.
const std::string kState(64, 'a');
// Nothing has to listen on this port. The tests read the address out of a Location header and
// never follow it.
constexpr std::string_view kRedirect = "http://127.0.0.1:50123/qv-desktop-callback";

// A form or query of the pairs in the order given.
base::Values values(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  // add() keeps an earlier pair with the same key, while set(), used by the tests to spoil a form,
  // replaces it.
  base::Values v;
  for (const auto& [k, val] : pairs) v.add(k, val);
  return v;
}

// A complete set that authorize accepts. Tests copy it and spoil one parameter, so it has to stay
// valid as a whole for their refusals to mean anything.
base::Values authorizeParams() {
  return values({{"action", "qv_desktop_authorize"},
                 {"challenge", std::string(kChallenge)},
                 {"client_id", "qavira-desktop"},
                 {"locale", "ru"},
                 {"redirect_uri", std::string(kRedirect)},
                 {"state", kState},
                 {"view", "chat"}});
}

// The value of the cookie `name` that an answer sets, checking its attributes.
std::string setCookie(const base::Response& r, std::string_view name) {
  // An answer may set several cookies, each in its own header field, so the fields are searched
  // one by one.
  for (const auto& field : r.headers.values("Set-Cookie")) {
    // The "=" belongs to the prefix so that a cookie whose name merely begins with `name` does not
    // match.
    std::string prefix = std::string(name) + "=";
    if (!field.starts_with(prefix)) continue;
    auto semi = field.find(';');
    if (semi == std::string::npos) {
      ADD_FAILURE() << "no attributes: " << field;
      return {};
    }
    // The whole tail is compared, so an added, missing or reordered attribute fails the calling
    // test.
    EXPECT_EQ(field.substr(semi), "; Path=/; Secure; HttpOnly; SameSite=Lax");
    // For "qv_browser=ab; Path=/..." the prefix has 11 characters and the semicolon is at 13,
    // which leaves the 2 characters "ab".
    return field.substr(prefix.size(), semi - prefix.size());
  }
  // Empty stands for "not set". Tests of refused requests rely on it to show that no session was
  // granted.
  return {};
}

// The content of the sign-in marker of a probe page, or "none".
std::string marker(const base::Response& r) {
  std::smatch m;
  // Compiled once, on the first call. The match refers into r.body, so the result is copied out
  // with str() before the function returns.
  static const std::regex meta(R"re(<meta name="qv-desktop-signin" content="([^"]*)">)re");
  return std::regex_search(r.body, m, meta) ? m[1].str() : "none";
}

// Gives each test its own running site and a client set up for it. The helpers build on send():
// get() and post() wrap it, authorize() wraps get(), and codeFor() wraps authorize() to hand a
// test a fresh code.
class SignInSite : public ::testing::Test {
 protected:
  // Starts with the default options. A test that needs others calls start() again, which replaces
  // the site together with its cookies, codes and counters.
  void SetUp() override { start({}); }

  void start(SiteOptions options) {
    auto site = Site::start(std::move(options));
    // A fatal failure leaves only start(). Under SetUp, GoogleTest then skips the test body as
    // well, so tests may use site_ without checking it.
    ASSERT_TRUE(site) << site.error().text();
    site_ = std::move(*site);
    base::ClientOptions client;
    client.timeout = 20s;
    // The client options come from the running site, so the client is built after it and rebuilt
    // whenever the site is replaced.
    client_ = base::Client(site_->clientOptions(client));
  }

  // A request to the site with the cookies given ("name" to value).
  base::Response send(std::string method, std::string target,
                      std::map<std::string, std::string> cookies = {},
                      std::optional<std::string> form = std::nullopt) {
    base::Request req;
    req.method = std::move(method);
    // The target is appended to the origin as it stands, so it must begin with "/" and already be
    // encoded.
    req.url = site_->origin() + target;
    std::string cookie;
    // Joins the cookies into one header: {a: 1, b: 2} becomes "a=1; b=2". With an empty map the
    // header is left out altogether.
    for (const auto& [name, value] : cookies) {
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    }
    if (!cookie.empty()) req.headers.set("Cookie", cookie);
    if (form) {
      req.headers.set("Content-Type", "application/x-www-form-urlencoded");
      req.body = std::move(form);
    }
    // Redirects come back as answers and are not followed, which lets the tests check the status
    // and Location of each step.
    auto r = client_.send(req);
    EXPECT_TRUE(r) << r.error().text();
    // After a transport error the test is already marked as failed. A default Response lets the
    // caller carry on without dereferencing an empty result.
    return r ? *r : base::Response{};
  }
  base::Response get(std::string target, std::map<std::string, std::string> cookies = {}) {
    return send("GET", std::move(target), std::move(cookies));
  }
  // By default the form goes to the address shared by the desktop actions, where its "action"
  // field picks the handler. The login passes its own path.
  base::Response post(const base::Values& form, std::map<std::string, std::string> cookies = {},
                      std::string path = std::string(adminPostPath)) {
    return send("POST", std::move(path), std::move(cookies), form.encode());
  }
  // Acts as the system browser, which is known by qv_browser. A value the site does not know
  // counts as not signed in.
  base::Response authorize(const base::Values& params, const std::string& browser) {
    return get(std::string(adminPostPath) + "?" + params.encode(), {{"qv_browser", browser}});
  }
  // A code issued to `user` for the authorize parameters.
  std::string codeFor(const std::string& user, const base::Values& params = authorizeParams()) {
    // browserCookie() yields a signed-in browser directly, so tests about codes need not go
    // through the login form.
    auto r = authorize(params, site_->browserCookie(user));
    EXPECT_EQ(r.status, 302) << r.body;
    auto url = base::parseURL(r.headers.get("Location"));
    EXPECT_TRUE(url);
    // Both arms must have the same type, hence the wrapped empty Values. An unreadable Location
    // thus ends in an empty code instead of a crash.
    auto q = url ? url->query() : base::Result<base::Values>(base::Values{});
    return q ? q->get("code") : std::string();
  }
  // The counterpart of authorizeParams(): client, redirect_uri and state repeat what authorize was
  // given, and the verifier is the one behind its challenge. A code issued for another state needs
  // that state set here.
  static base::Values exchangeForm(const std::string& code) {
    return values({{"action", "qv_desktop_exchange"},
                   {"client_id", "qavira-desktop"},
                   {"code", code},
                   {"redirect_uri", std::string(kRedirect)},
                   {"state", kState},
                   {"verifier", std::string(kVerifier)}});
  }
  static base::Values probeParams(std::string_view view, std::string_view locale,
                                  std::string_view handoff = {}) {
    auto q = values({{"action", "qv_desktop_probe"},
                     {"client_id", "qavira-desktop"},
                     {"locale", std::string(locale)},
                     {"view", std::string(view)}});
    // Without a token the key is absent, not empty, so the probe is judged by the session cookie
    // alone.
    if (!handoff.empty()) q.add("handoff", std::string(handoff));
    return q;
  }
  static std::string probeTarget(std::string_view view, std::string_view locale,
                                 std::string_view handoff = {}) {
    return std::string(adminPostPath) + "?" + probeParams(view, locale, handoff).encode();
  }
  // Built with the origin because the site redirects to an absolute address, and the tests compare
  // Location as a whole.
  std::string communications(std::string_view view, std::string_view locale) const {
    return site_->origin() + "/my-account/communications/?qv_view=" + std::string(view) +
           "&qv_ui=" + std::string(locale);
  }

  // Declared before client_, so at the end of a test the client is destroyed first, while its site
  // still exists.
  std::unique_ptr<Site> site_;
  base::Client client_;
};

// Follows one sign-in from start to end with two separate cookies: qv_browser for the system
// browser and qv_session for the web view. Only the code passes from one side to the other, and
// the verifier stays with the side that posts the exchange.
TEST_F(SignInSite, DirectSignInCarriesTheBrowserSignInIntoTheWebView) {
  auto probe = get(probeTarget("chat", "ru"));
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(marker(probe), "required");
  EXPECT_NE(probe.body.find("<title>"), std::string::npos);

  // The browser is not signed in: the login form leads back to the same authorize address.
  std::string target = std::string(adminPostPath) + "?" + authorizeParams().encode();
  auto form = get(target);
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find(R"(<form id="loginform" method="post" action="/wp-login.php">)"),
            std::string::npos);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(form.body, m, std::regex(R"re(name="redirect_to" value="([^"]*)")re")));
  // The address sits in an HTML attribute, where "&" is written "&amp;". It is turned back before
  // the comparison.
  EXPECT_EQ(std::regex_replace(m[1].str(), std::regex("&amp;"), "&"), target);

  // The name alone signs the browser in; the form carries no password.
  // LoginSendsTheBrowserOnlyWithinTheSite covers an empty name.
  auto login = post(values({{"log", "alice"}, {"redirect_to", target}}), {}, "/wp-login.php");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.headers.get("Location"), target);
  std::string browser = setCookie(login, "qv_browser");
  ASSERT_FALSE(browser.empty());

  // The same address that showed the form a moment ago now answers with a redirect, since the
  // cookie is the only difference.
  auto granted = get(target, {{"qv_browser", browser}});
  ASSERT_EQ(granted.status, 302) << granted.body;
  auto callback = base::parseURL(granted.headers.get("Location"));
  ASSERT_TRUE(callback);
  // `host` includes the port here; the comparison with kRedirect needs ":50123" to be part of it.
  EXPECT_EQ(callback->scheme + "://" + callback->host + callback->path, kRedirect);
  auto q = callback->query();
  ASSERT_TRUE(q);
  // Just the code and the state: anything more in the callback address would fail here.
  EXPECT_EQ(q->size(), 2u);
  EXPECT_EQ(q->get("state"), kState);
  std::string code = q->get("code");
  auto raw = base::base64Decode(code, base::Base64::URLRaw);
  ASSERT_TRUE(raw);
  // 32 random-sized bytes make 43 characters of unpadded base64url, the length by which the
  // handoff test cuts the code out of its callback.
  EXPECT_EQ(raw->size(), 32u);

  // The web view posts the code with the verifier whose S256 challenge the browser carried.
  auto exchanged = post(exchangeForm(code));
  EXPECT_EQ(exchanged.status, 303) << exchanged.body;
  EXPECT_EQ(exchanged.headers.get("Location"), communications("chat", "ru"));
  std::string session = setCookie(exchanged, "qv_session");
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(site_->exchanges(), 1);

  // The code was issued for chat and ru, yet this probe leads to mail and cs: the destination
  // follows the probe's own parameters, not those of the sign-in.
  auto again = get(probeTarget("mail", "cs"), {{"qv_session", session}});
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.headers.get("Location"), communications("mail", "cs"));

  auto signedIn =
      get("/my-account/communications/?qv_view=mail&qv_ui=cs", {{"qv_session", session}});
  EXPECT_NE(signedIn.body.find("<title>Communications</title>"), std::string::npos);
  EXPECT_NE(signedIn.body.find(R"(<body class="logged-in">)"), std::string::npos);
  EXPECT_NE(signedIn.body.find(R"(<p id="qv-signed-in">Signed in as alice</p>)"),
            std::string::npos);
  // The browser's own cookie does not sign a web view in.
  auto signedOut = get("/my-account/communications/", {{"qv_browser", browser}});
  // The class name must be missing from the whole page, not just from the body tag.
  EXPECT_EQ(signedOut.body.find("logged-in"), std::string::npos);
  EXPECT_NE(signedOut.body.find(R"(<form class="woocommerce-form woocommerce-form-login login" )"
                                R"(method="post" action="/wp-login.php">)"),
            std::string::npos);
}

// Spoils one field at a time and then repeats the exchange with the correct form. The second
// refusal is the point: it shows that the first try used the code up, so a guess cannot be
// corrected.
TEST_F(SignInSite, AnExchangeThatFailsBurnsTheCode) {
  struct Case {
    const char* name;
    const char* key;
    std::string value;
  };
  // The wrong values are well formed, so it is the comparison with the issued code that refuses
  // them. The verifier loses its first character and gains an "A", which keeps its 43 characters;
  // the state differs only in its last one.
  const std::vector<Case> cases = {
      {"wrong verifier", "verifier", std::string(kVerifier.substr(1)) + "A"},
      {"other redirect_uri", "redirect_uri", "http://127.0.0.1:50124/qv-desktop-callback"},
      {"other state", "state", std::string(63, 'a') + "b"},
      {"other client", "client_id", "qavira-mobile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new code for each case, because the case before has burnt its own.
    std::string code = codeFor("alice");
    auto form = exchangeForm(code);
    form.set(c.key, c.value);
    auto refused = post(form);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(setCookie(refused, "qv_session").empty());
    EXPECT_EQ(post(exchangeForm(code)).status, 400) << "the code outlived a failed try";
  }
  EXPECT_EQ(post(exchangeForm("unknown")).status, 400);

  std::string code = codeFor("alice");
  EXPECT_EQ(post(exchangeForm(code)).status, 303);
  EXPECT_EQ(post(exchangeForm(code)).status, 400) << "a used code was taken again";
  // Of the eleven exchanges posted here, two for each of the four cases, one with an unknown code
  // and two with the last code, only one succeeded. Refused ones are not counted.
  EXPECT_EQ(site_->exchanges(), 1);
}

// With lifetimes of zero a code or token is out of date as soon as it is issued, so the test needs
// no waiting. Issuing still works, which codeFor() checks by expecting its redirect.
TEST_F(SignInSite, CodesAndHandoffsExpire) {
  SiteOptions options;
  options.codeLifetime = options.handoffLifetime = 0s;
  // Must come before the code and the token are issued, as they belong to the site that issued
  // them.
  start(options);
  EXPECT_EQ(post(exchangeForm(codeFor("alice"))).status, 400);
  std::string token = site_->issueHandoff("alice", "chat", "en");
  // An expired token gives a page without the marker, the same answer as for a token the site
  // never issued.
  EXPECT_EQ(marker(get(probeTarget("chat", "en", token))), "none");
  // Complete and matching the token's view and locale, so only the expiry can be the ground for
  // refusal.
  auto present = values({{"action", "qv_desktop_handoff_present"},
                         {"challenge", std::string(kChallenge)},
                         {"client_id", "qavira-desktop"},
                         {"handoff", token},
                         {"locale", "en"},
                         {"redirect_uri", std::string(kRedirect)},
                         {"state", kState},
                         {"view", "chat"}});
  EXPECT_EQ(post(present).status, 400);
  EXPECT_EQ(site_->exchanges(), 0);
}

TEST_F(SignInSite, AuthorizeRefusesEveryFlawedParameter) {
  std::string browser = site_->browserCookie("alice");
  // The unspoiled set has to pass first. Otherwise the refusals below could come from something
  // other than the flaw under test.
  ASSERT_EQ(authorize(authorizeParams(), browser).status, 302);
  struct Case {
    const char* key;
    std::vector<std::string> values;  // none: the key is left out
    const char* names;                // what the answer names
  };
  const std::vector<Case> cases = {
      {"redirect_uri", {"http://localhost:50123/qv-desktop-callback"}, "redirect_uri"},
      {"redirect_uri", {"http://127.0.0.1:50123/callback"}, "redirect_uri"},
      {"redirect_uri", {"http://127.0.0.1:50123/qv-desktop-callback/"}, "redirect_uri"},
      {"redirect_uri", {"http://127.0.0.1:50123/qv-desktop-callback?x=1"}, "redirect_uri"},
      {"redirect_uri", {"http://127.0.0.1:50123/qv-desktop-callback#x"}, "redirect_uri"},
      {"redirect_uri", {"http://u@127.0.0.1:50123/qv-desktop-callback"}, "redirect_uri"},
      {"redirect_uri", {"https://127.0.0.1:50123/qv-desktop-callback"}, "redirect_uri"},
      {"redirect_uri", {"http://127.0.0.1/qv-desktop-callback"}, "redirect_uri"},
      {"redirect_uri", {"http://127.0.0.1:0/qv-desktop-callback"}, "redirect_uri"},
      {"redirect_uri", {"http://127.0.0.1:65536/qv-desktop-callback"}, "redirect_uri"},
      {"challenge", {std::string(kChallenge.substr(1))}, "challenge"},
      {"challenge", {std::string(kChallenge) + "A"}, "challenge"},
      {"challenge", {std::string(kChallenge.substr(1)) + "="}, "challenge"},
      {"challenge", {std::string(kChallenge.substr(1)) + "+"}, "challenge"},
      {"state", {std::string(64, 'A')}, "state"},
      {"state", {std::string(63, 'a')}, "state"},
      {"state", {kState, kState}, "state"},
      {"client_id", {"qavira-mobile"}, "client_id"},
      {"view", {"support"}, "view"},
      {"view", {}, "view"},
      {"locale", {"de"}, "locale"},
      {"extra", {"1"}, "extra"},
  };
  for (const auto& c : cases) {
    auto params = authorizeParams();
    // Deleting first and then adding covers three kinds of flaw: no value leaves the key out, one
    // replaces it, and two repeat it, as in "state=...&state=...".
    params.del(c.key);
    for (const auto& v : c.values) params.add(c.key, v);
    SCOPED_TRACE(params.encode());
    // A flawed request is refused for a signed-in browser and for an unknown one alike, so the
    // parameters are checked before the login form is offered.
    for (const std::string& cookie : {browser, std::string("none")}) {
      auto r = authorize(params, cookie);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_NE(r.body.find(c.names), std::string::npos) << r.body;
    }
  }
  // The largest port is a port.
  auto params = authorizeParams();
  params.set("redirect_uri", "http://127.0.0.1:65535/qv-desktop-callback");
  EXPECT_EQ(authorize(params, browser).status, 302);
}

TEST_F(SignInSite, ProbeTellsWhetherTheWebViewMustSignIn) {
  // Sessions made directly, without an exchange. The probe reads qv_session, the web view's
  // cookie, and not the browser's.
  std::string alice = site_->sessionCookie("alice"), bob = site_->sessionCookie("bob");
  std::string token = site_->issueHandoff("alice", "video", "hy");
  struct Case {
    const char* name;
    std::string handoff, session;
    std::string want;  // the marker, or "redirect"
  };
  // One token serves three cases in a row, so a probe does not use it up. With a token the session
  // must belong to the same user: alice is redirected, bob gets "mismatch", and no session gives
  // "required". The token of 64 "f" has the right form but was never issued.
  const std::vector<Case> cases = {
      {"not signed in", "", "", "required"},
      {"signed in", "", alice, "redirect"},
      {"unknown session", "", "0123", "required"},
      {"handoff, not signed in", token, "", "required"},
      {"handoff, the token's user", token, alice, "redirect"},
      {"handoff, another user", token, bob, "mismatch"},
      {"unknown handoff", std::string(64, 'f'), "", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> cookies;
    if (!c.session.empty()) cookies["qv_session"] = c.session;
    auto r = get(probeTarget("video", "hy", c.handoff), cookies);
    if (c.want == "redirect") {
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.headers.get("Location"), communications("video", "hy"));
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(marker(r), c.want);
    }
  }
  const std::vector<std::pair<const char*, const char*>> flaws = {
      {"client_id", "qavira-mobile"}, {"view", "support"}, {"locale", "de"}};
  // Flawed parameters give 400, unlike an unknown handoff, which still gets a page with status
  // 200.
  for (const auto& [key, value] : flaws) {
    auto params = probeParams("video", "hy");
    params.set(key, value);
    SCOPED_TRACE(params.encode());
    EXPECT_EQ(get(std::string(adminPostPath) + "?" + params.encode()).status, 400);
  }
}

// The steps have a fixed order: the browser's page issues a token, the Messenger presents it with
// its challenge and state, and the same browser confirms, which yields the code for the exchange.
// The test tries steps too early, twice and from another browser along the way.
TEST_F(SignInSite, HandoffIsPresentedOnceAndConfirmedByItsOwnBrowser) {
  std::string bob = site_->browserCookie("bob"), carol = site_->browserCookie("carol");
  auto login = get("/my-account/desktop-handoff/?qv_view=video&qv_ui=cs");
  EXPECT_NE(login.body.find(R"(id="loginform")"), std::string::npos);
  EXPECT_NE(login.body.find(R"(value="/my-account/desktop-handoff/?qv_view=video&amp;qv_ui=cs")"),
            std::string::npos);

  auto start = get("/my-account/desktop-handoff/?qv_view=video&qv_ui=cs", {{"qv_browser", bob}});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      start.body, m,
      std::regex(
          R"re(<a id="qv-open-desktop" href="qavira-desktop-browser:open/video/cs/([0-9a-f]{64})">)re")))
      << start.body;
  std::string token = m[1].str();
  EXPECT_NE(start.body.find("/my-account/desktop-handoff/?token=" + token), std::string::npos);
  std::string status = "/my-account/desktop-handoff/?token=" + token;
  // Until the token is presented, its status page only waits. The same address shows the
  // confirmation afterwards.
  EXPECT_NE(get(status, {{"qv_browser", bob}}).body.find(R"(id="qv-desktop-waiting")"),
            std::string::npos);
  auto confirmForm = values({{"action", "qv_desktop_handoff_confirm"}, {"handoff", token}});
  // This early refusal must leave the token intact, because the same token is presented and
  // confirmed further down.
  EXPECT_EQ(post(confirmForm, {{"qv_browser", bob}}).status, 400) << "confirmed before presented";

  // 6 + 58 characters make the 64 a state needs. The distinct beginning makes the code on the
  // confirmation page recognisable.
  std::string state = "c0ffee" + std::string(58, '1');
  auto present = values({{"action", "qv_desktop_handoff_present"},
                         {"challenge", std::string(kChallenge)},
                         {"client_id", "qavira-desktop"},
                         {"handoff", token},
                         {"locale", "cs"},
                         {"redirect_uri", std::string(kRedirect)},
                         {"state", state},
                         {"view", "video"}});
  const std::vector<std::pair<const char*, std::string>> flaws = {
      {"view", "chat"},
      {"locale", "en"},
      {"client_id", "qavira-mobile"},
      {"challenge", "short"},
      {"state", "C0FFEE"},
      {"redirect_uri", "http://localhost/"},
      {"handoff", std::string(64, 'e')},
  };
  for (const auto& [key, value] : flaws) {
    SCOPED_TRACE(key);
    // Each flaw goes into a fresh copy, so they do not add up. None of these refusals spends the
    // token, or the correct form after the loop would not be "ready".
    auto flawed = present;
    flawed.set(key, value);
    auto r = post(flawed);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"status":"invalid"})");
  }
  auto ready = post(present);
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ready.body, R"({"status":"ready"})");
  EXPECT_EQ(post(present).body, R"({"status":"invalid"})") << "presented twice";

  // Carol is signed in too, but the token was issued to bob's browser, and being signed in is not
  // enough.
  EXPECT_EQ(get(status, {{"qv_browser", carol}}).status, 400);
  auto confirmPage = get(status, {{"qv_browser", bob}});
  // The page shows the first six characters of the state in capitals: "c0ffee111..." appears as
  // "C0FFEE".
  EXPECT_NE(confirmPage.body.find(R"(<strong id="qv-desktop-code">C0FFEE</strong>)"),
            std::string::npos);
  EXPECT_NE(confirmPage.body.find(R"(id="qv-desktop-confirm")"), std::string::npos);
  EXPECT_NE(confirmPage.body.find(R"(name="handoff" value=")" + token), std::string::npos);

  // Neither another user's browser nor one without a cookie can confirm, and their tries do not
  // spoil bob's confirmation that follows.
  EXPECT_EQ(post(confirmForm, {{"qv_browser", carol}}).status, 400);
  EXPECT_EQ(post(confirmForm).status, 400);
  auto confirmed = post(confirmForm, {{"qv_browser", bob}});
  ASSERT_EQ(confirmed.status, 302);
  std::string location = confirmed.headers.get("Location");
  std::string prefix = std::string(kRedirect) + "?code=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  EXPECT_TRUE(location.ends_with("&state=" + state)) << location;
  // The location reads kRedirect, "?code=", 43 characters of code, "&state=" and the state. The
  // cut relies on the code coming first and on its fixed length.
  std::string code = location.substr(prefix.size(), 43);
  EXPECT_EQ(post(confirmForm, {{"qv_browser", bob}}).status, 400) << "confirmed twice";
  EXPECT_EQ(get(status, {{"qv_browser", bob}}).status, 400);

  auto exchange = exchangeForm(code);
  // exchangeForm() fills in kState, but this code belongs to the state that was presented with the
  // token.
  exchange.set("state", state);
  auto exchanged = post(exchange);
  EXPECT_EQ(exchanged.status, 303);
  EXPECT_EQ(exchanged.headers.get("Location"), communications("video", "cs"));
  std::string session = setCookie(exchanged, "qv_session");
  // The token has been confirmed and can no longer be used for that, yet the probe still has to
  // know it: with the session of its user it redirects instead of answering "none".
  auto probe = get(probeTarget("video", "cs", token), {{"qv_session", session}});
  EXPECT_EQ(probe.status, 302);
  EXPECT_EQ(probe.headers.get("Location"), communications("video", "cs"));
}

TEST_F(SignInSite, LoginSendsTheBrowserOnlyWithinTheSite) {
  // Paths and the two academy.example hosts are kept; other targets become "/".
  // "//elsewhere.example/" starts with a slash but names a host, and
  // "academy.example.elsewhere.example" only begins like an allowed one, so comparing beginnings
  // would not do.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/my-account/", "/my-account/"},
      {"https://www.academy.example/x?y=1", "https://www.academy.example/x?y=1"},
      {"https://academy.example/", "https://academy.example/"},
      {"//elsewhere.example/", "/"},
      {"https://elsewhere.example/", "/"},
      {"https://academy.example.elsewhere.example/", "/"},
      {"javascript:alert(1)", "/"},
      {"", "/"},
  };
  for (const auto& [to, want] : cases) {
    SCOPED_TRACE(to);
    auto r = post(values({{"log", "alice"}, {"redirect_to", to}}), {}, "/wp-login.php");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.get("Location"), want);
    // A target that is turned down changes only the destination: the login itself succeeds and
    // sets its cookie of 64 characters.
    EXPECT_EQ(setCookie(r, "qv_browser").size(), 64u);
  }
  // Without a name there is no login, so the answer must not set a cookie either.
  auto nameless = post(values({{"log", ""}, {"redirect_to", "/"}}), {}, "/wp-login.php");
  EXPECT_EQ(nameless.status, 400);
  EXPECT_TRUE(nameless.headers.values("Set-Cookie").empty());
}

TEST_F(SignInSite, AppPlacesAnswerUntilSwitchedOff) {
  struct Place {
    std::string path;
    bool app;  // under "/app/", else "/messenger-web/"
  };
  const std::vector<Place> places = {{"/messenger-web/", false},
                                     {"/messenger-web/chat/1", false},
                                     {"/app/", true},
                                     {"/app/inbox?x=1", true},
                                     {"/app/manifest.webmanifest", true}};
  // Takes the expected state of the two switches and checks each place against its own: with app
  // false, "/app/inbox?x=1" must give 404 whatever messengerWeb is.
  auto check = [&](bool messengerWeb, bool app) {
    for (const auto& p : places) {
      SCOPED_TRACE(p.path);
      auto r = get(p.path);
      if (!(p.app ? app : messengerWeb)) {
        EXPECT_EQ(r.status, 404);
      } else if (p.path.ends_with(".webmanifest")) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.get("Content-Type"), "application/manifest+json");
        EXPECT_EQ(r.body, R"({"name":"Qavira Messenger","scope":"/app/","start_url":"/app/"})");
      } else {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(r.body.find("<title>Qavira Messenger</title>"), std::string::npos);
      }
    }
  };
  check(true, true);
  // The switches are flipped one at a time on a running site, to show that neither affects the
  // other's places.
  site_->setMessengerWeb(false);
  check(false, true);
  site_->setApp(false);
  check(false, false);
  site_->setMessengerWeb(true);
  check(true, false);
  SiteOptions options;
  options.messengerWeb = false;
  // A new site takes its switches from the options. The app, switched off on the previous site, is
  // on again by default.
  start(options);
  check(false, true);
}

// Checks the order of precedence: an answer set for a path beats one set for an action, which in
// turn beats the site's own handling.
TEST_F(SignInSite, AnswersSetByTestsComeFirst) {
  site_->setAction("qv_desktop_handoff_present", redirect(302, "/elsewhere"));
  site_->setAction("qv_desktop_probe", ok("broken", "text/plain"));
  auto present = post(values({{"action", "qv_desktop_handoff_present"}}));
  EXPECT_EQ(present.status, 302);
  EXPECT_EQ(present.headers.get("Location"), "/elsewhere");
  EXPECT_EQ(get(probeTarget("mail", "en")).body, "broken");
  site_->removeAction("qv_desktop_probe");
  // With the set answer removed, the site's own probe answers again, while the answer for the
  // other action stays in place.
  EXPECT_EQ(marker(get(probeTarget("mail", "en"))), "required");
  EXPECT_EQ(post(values({{"action", "qv_desktop_handoff_present"}})).status, 302);

  site_->set(std::string(communicationsPath), ok("static", "text/plain"));
  // The answer was set for the bare path, so the query plays no part in finding it.
  EXPECT_EQ(get("/my-account/communications/?qv_view=mail&qv_ui=en").body, "static");
  site_->set(std::string(adminPostPath), ok("all actions", "text/plain"));
  // The action's own answer, the redirect, is still set, but the one for the whole path now hides
  // it.
  EXPECT_EQ(post(values({{"action", "qv_desktop_handoff_present"}})).body, "all actions");
  // Three posts and two probes went to this path. Requests answered by a set answer count as well;
  // the one for the communications page belongs to another path.
  EXPECT_EQ(site_->hits(adminPostPath), 5);
}

}  // namespace
}  // namespace testsite
