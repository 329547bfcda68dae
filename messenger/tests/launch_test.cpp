/*
 * Checks how a command line, a site link or a page address becomes a launch request, and how a
 * request becomes links and the first page to open. A request is a view index, a locale index and
 * an optional handoff token. The indexes follow the view and locale tables, so {0, 0} is mail in
 * en and {1, 2} is chat in ru; reordering a table breaks the numbers written here. Where a parser
 * is under test, std::nullopt means the input is refused as a whole. The tests share constants but
 * no changing state, so their order does not matter.
 */
#include <gtest/gtest.h>
#include <build_settings.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "messenger/app_location.hpp"
#include "messenger/launch.hpp"

namespace messenger {
namespace {

// 64 lower-case hex digits, the handoff length the links accept. SiteLink.Forms cuts it to 63,
// extends it to 65 and swaps the first digit for A or g; each of these must be refused.
const std::string kToken(64, 'a');
const std::string kOrigin(settings::siteOrigin);
// Needs "://" in kOrigin: without it, npos + 3 wraps round to 2 and the host would silently lose
// its first two characters. It must stay below kOrigin, since constants in one source file are
// initialised from top to bottom.
const std::string kHost = kOrigin.substr(kOrigin.find("://") + 3);
const std::string kWWW(settings::siteWWWHost);

// Works on its own copy and changes ASCII letters only, so dots, digits and hyphens in a host name
// stay as they are.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Fixes the running version at 1.6.1 for the command line cases, which makes v1-6-1 links the
// program's own and v1-6-0 or v1-6-2 links foreign.
std::optional<desktopStartup> parse(std::vector<std::string> args) {
  return parseDesktopStartup(args, "1.6.1");
}

// Builds the expected result for a start that carries a site link. With `resume` set it stands for
// the restart after an update that was given such a link, so both flags are true.
desktopStartup site(std::size_t view, std::size_t locale, std::string handoff = {},
                    bool resume = false) {
  desktopStartup s;
  s.launch = {view, locale, std::move(handoff)};
  s.fromSite = true;
  s.resumeUpdate = resume;
  return s;
}

// The first argument picks the form. An unknown one gives a plain start, even with a known flag
// behind it, as in "/S --background whatever"; a known flag with wrong arguments gives nullopt.
// The bare qavira-messenger scheme is a plain start in any letter case and with any text after the
// colon, while the other schemes must match exactly. Resuming an update takes the running
// version's own scheme and refuses even the general update scheme.
TEST(CommandLine, Forms) {
  desktopStartup plain, background, resumed;
  background.background = true;
  resumed.resumeUpdate = true;
  const struct {
    std::vector<std::string> args;
    std::optional<desktopStartup> want;
  } cases[] = {
      {{}, plain},
      {{"--background"}, background},
      {{"--background", "x"}, std::nullopt},
      {{"--background", ""}, std::nullopt},
      {{"--open-from-site"}, std::nullopt},
      {{"--open-from-site", "qavira-desktop-update:open/chat/ru", "again"}, std::nullopt},
      {{"--open-from-site", "qavira-desktop-update:open/chat/ru"}, site(1, 2)},
      {{"--open-from-site", "qavira-desktop-v1-6-1:open/support/en"}, site(5, 0)},
      {{"--open-from-site", "qavira-desktop-browser:open/mail/cs/" + kToken}, site(0, 3, kToken)},
      {{"--open-from-site", "qavira-messenger:"}, plain},
      {{"--open-from-site", "QAVIRA-Messenger:anything at all/\xff"}, plain},
      {{"--open-from-site", "qavira-desktop-update:open/chat/ru/"}, std::nullopt},
      {{"--open-from-site", "Qavira-desktop-update:open/chat/ru"}, std::nullopt},
      {{"--open-from-site", "qavira-desktop-v1-6-0:open/chat/ru"}, std::nullopt},
      {{"--open-from-site", ""}, std::nullopt},
      {{"--resume-desktop-update"}, resumed},
      {{"--resume-desktop-update", "qavira-desktop-v1-6-1:open/video/hy"}, site(4, 1, {}, true)},
      {{"--resume-desktop-update", "qavira-desktop-update:open/video/hy"}, std::nullopt},
      {{"--resume-desktop-update", "qavira-desktop-v1-6-2:open/video/hy"}, std::nullopt},
      {{"--resume-desktop-update", "qavira-desktop-v1-6-1:open/video/xx"}, std::nullopt},
      {{"--resume-desktop-update", "qavira-desktop-v1-6-1:open/video/hy", "x"}, std::nullopt},
      {{"--Background"}, plain},
      {{"/S", "--background", "whatever"}, plain},
      {{"C:\\some\\file.txt"}, plain},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets around each argument show in a failure message where one ends and the next begins.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(parse(c.args), c.want) << shown;
  }
}

// The whole link must match: a trailing slash, other letter case, "//" after the scheme or an
// unknown name refuses it, with no fallback to a default. The browser scheme requires a handoff
// and does not take one for support. The qavira-messenger scheme, a plain start on the command
// line, yields no request here.
TEST(SiteLink, Forms) {
  const struct {
    std::string link;
    std::optional<siteLaunch> want;
  } cases[] = {
      {"qavira-desktop-update:open/chat/ru", siteLaunch{1, 2, {}}},
      {"qavira-desktop-update:open/support/en", siteLaunch{5, 0, {}}},
      {"qavira-desktop-v1-6-1:open/call/cs", siteLaunch{2, 3, {}}},
      {"qavira-desktop-browser:open/mail/en/" + kToken, siteLaunch{0, 0, kToken}},
      {"qavira-desktop-browser:open/video/hy/0123456789abcdef0123456789abcdef0123456789abcdef01234"
       "56789abcdef",
       siteLaunch{4, 1, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}},
      {"qavira-desktop-update:open/chat/ru/", std::nullopt},
      {"qavira-desktop-update:open/chat", std::nullopt},
      {"qavira-desktop-update:open/Chat/ru", std::nullopt},
      {"qavira-desktop-update:open/chat/RU", std::nullopt},
      {"qavira-desktop-update:open/chat/de", std::nullopt},
      {"qavira-desktop-update:open//en", std::nullopt},
      {"qavira-desktop-update:open/чат/ru", std::nullopt},
      {"qavira-desktop-update:open/chat\xff/ru", std::nullopt},
      {"qavira-desktop-v1-6-0:open/chat/ru", std::nullopt},
      {"qavira-desktop-update://open/chat/ru", std::nullopt},
      {"qavira-desktop-browser:open/mail/en", std::nullopt},
      {"qavira-desktop-browser:open/mail/en/", std::nullopt},
      {"qavira-desktop-browser:open/mail/en/" + kToken.substr(1), std::nullopt},
      {"qavira-desktop-browser:open/mail/en/" + kToken + "a", std::nullopt},
      {"qavira-desktop-browser:open/mail/en/A" + kToken.substr(1), std::nullopt},
      {"qavira-desktop-browser:open/mail/en/g" + kToken.substr(1), std::nullopt},
      {"qavira-desktop-browser:open/support/en/" + kToken, std::nullopt},
      {"qavira-desktop-browser:open/mail/en/" + kToken + "/", std::nullopt},
      {"qavira-messenger:open/mail/en", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSiteLaunch(c.link, "1.6.1"), c.want) << c.link;
  // Another version's program reads its own versioned scheme only.
  EXPECT_EQ(parseSiteLaunch("qavira-desktop-v1-6-10:open/chat/ru", "1.6.10"),
            (siteLaunch{1, 2, {}}));
  // "1.6.1" is the beginning of "1.6.10", so this catches a version check that compares only a
  // prefix.
  EXPECT_EQ(parseSiteLaunch("qavira-desktop-v1-6-1:open/chat/ru", "1.6.10"), std::nullopt);
}

TEST(SiteLink, Predicates) {
  // Pairs the last valid index with the first invalid one: views run from 0 to 5 and locales from
  // 0 to 3. The extra parentheses keep the commas inside the braces from splitting the macro's
  // argument.
  EXPECT_TRUE((siteLaunch{5, 3, {}}).valid());
  EXPECT_FALSE((siteLaunch{6, 0, {}}).valid());
  EXPECT_FALSE((siteLaunch{0, 4, {}}).valid());
  // The view and the token are each valid here; it is their combination that is refused, as
  // support takes no handoff.
  EXPECT_FALSE((siteLaunch{5, 0, kToken}).valid());
  EXPECT_FALSE((siteLaunch{0, 0, "abc"}).valid());
  EXPECT_TRUE((siteLaunch{0, 0, kToken}).valid());
  // Only a handoff in a staging build skips the release check.
  EXPECT_TRUE((siteLaunch{0, 0, kToken}).needsReleaseVerification(false));
  EXPECT_FALSE((siteLaunch{0, 0, kToken}).needsReleaseVerification(true));
  EXPECT_TRUE((siteLaunch{1, 0, {}}).needsReleaseVerification(true));
}

// The test is stricter than URL equivalence. The scheme may be in capitals, but the host must be
// written exactly: the default port 443, an empty user part, a trailing dot and an upper-case host
// are all refused, although a browser would reach the same site.
TEST(SiteAddresses, FirstPartyHosts) {
  const struct {
    std::string address;
    bool want;
  } cases[] = {
      {kOrigin + "/", true},
      {kOrigin, true},
      {"https://" + kWWW + "/x?y#z", true},
      {"HTTPS://" + kHost + "/", true},
      {"http://" + kHost + "/", false},
      {"https://" + kHost + ":443/", false},
      {"https://" + kHost + ":8443/", false},
      {"https://user@" + kHost + "/", false},
      {"https://@" + kHost + "/", false},
      {"https://" + kHost + "./", false},
      {"https://evil." + kHost + "/", false},
      {"https://" + kHost + ".evil.example/", false},
      {"https://" + upper(kHost) + "/", false},
      {"//" + kHost + "/", false},
      {"https:" + kHost, false},
      {"not a url at all %zz", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(firstPartyDesktopURL(c.address), c.want) << c.address;
}

// A missing or empty view means chat (1) and a missing or empty locale means en (0), while an
// unknown view is refused. Other parameters are ignored, but a repeated one of ours is refused
// even when both values agree. The path must match as written, with its final slash and without
// percent-encoded letters.
TEST(SiteAddresses, CommunicationsPage) {
  const std::string page = "/my-account/communications/";
  const struct {
    std::string address;
    std::optional<siteLaunch> want;
  } cases[] = {
      {kOrigin + page + "?qv_view=call", siteLaunch{2, 0, {}}},
      {kOrigin + page, siteLaunch{1, 0, {}}},
      {kOrigin + page + "?qv_view=&qv_ui=", siteLaunch{1, 0, {}}},
      {kOrigin + page + "?qv_ui=cs&other=1&qv_view=support", siteLaunch{5, 3, {}}},
      {"https://" + kWWW + page + "?qv_view=mail&qv_ui=hy", siteLaunch{0, 1, {}}},
      {kOrigin + page + "?qv_view=call&qv_view=chat", std::nullopt},
      {kOrigin + page + "?qv_ui=en&qv_ui=en", std::nullopt},
      {kOrigin + page + "?qv_view=shop", std::nullopt},
      {kOrigin + page + "?qv_view=chat/en", std::nullopt},
      {kOrigin + page + "?qv_view=%zz", std::nullopt},
      {kOrigin + page + "?a=1;b=2", std::nullopt},
      {"https://" + kHost + ":443" + page + "?qv_view=call", std::nullopt},
      {kOrigin + "/my-account/communications?qv_view=call", std::nullopt},
      {kOrigin + "/my-account/communications/x", std::nullopt},
      {kOrigin + "/my-account/%63ommunications/", std::nullopt},
      {"http://" + kHost + page, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(communicationsRequest(c.address), c.want) << c.address;
}

TEST(SiteAddresses, Builders) {
  const siteLaunch chatRu{1, 2, {}}, handoff{0, 3, kToken};
  EXPECT_EQ(communicationsURL(chatRu),
            kOrigin + "/my-account/communications/?qv_view=chat&qv_ui=ru");
  EXPECT_EQ(browserLink(handoff), "qavira-desktop-browser:open/mail/cs/" + kToken);
  // The link names the version passed in, with its dots turned into hyphens: 1.6.2 becomes v1-6-2.
  EXPECT_EQ(releaseLink(chatRu, "1.6.2"), "qavira-desktop-v1-6-2:open/chat/ru");
  EXPECT_EQ(versionedScheme("1.4.11"), "qavira-desktop-v1-4-11");
  EXPECT_EQ(probeURL(chatRu), kOrigin +
                                  "/wp-admin/admin-post.php?action=qv_desktop_probe&client_id="
                                  "qavira-desktop&locale=ru&view=chat");
  // The strings are compared whole, so the parameter order counts: the handoff stands between
  // client_id and locale.
  EXPECT_EQ(probeURL(handoff), kOrigin +
                                   "/wp-admin/admin-post.php?action=qv_desktop_probe&client_id="
                                   "qavira-desktop&handoff=" +
                                   kToken + "&locale=cs&view=mail");
  // A view index outside the table gives no address at all instead of one with a missing view.
  EXPECT_EQ(probeURL(siteLaunch{9, 0, {}}), "");
  // Every builder's link parses back into the same request.
  for (std::size_t v = 0; v < siteViews.size(); ++v) {
    for (std::size_t l = 0; l < siteLocales.size(); ++l) {
      const siteLaunch r{v, l, {}};
      EXPECT_EQ(parseSiteLaunch(releaseLink(r, "1.6.1"), "1.6.1"), r);
      EXPECT_EQ(communicationsRequest(communicationsURL(r)), r);
    }
  }
  // The loop's requests carry no handoff, so the link form that needs one makes its round trip
  // here.
  EXPECT_EQ(parseSiteLaunch(browserLink(handoff), "1.6.1"), handoff);
}

// An unknown locale falls back to 0, which is en. Links differ: parseSiteLaunch refuses "de"
// outright.
TEST(Locale, IndexOfALocale) {
  EXPECT_EQ(localeIndex("cs"), 3u);
  EXPECT_EQ(localeIndex("de"), 0u);
}

// The flag in the middle of each expected page is true exactly when the address is the probe page.
// A site request for chat or mail probes in either build, but support opens the communications
// page directly. Without a site request, only a plain start of the suite build probes; background
// and resumed starts do not.
TEST(FirstPage, ByStartAndBuild) {
  desktopStartup plain, background, resumed;
  background.background = true;
  resumed.resumeUpdate = true;
  const std::string comms = kOrigin + "/my-account/communications/";
  const std::string probe =
      kOrigin + "/wp-admin/admin-post.php?action=qv_desktop_probe&client_id=qavira-desktop";
  const struct {
    desktopStartup start;
    bool suite;
    firstPage want;
  } cases[] = {
      {site(5, 1), false, {comms, false, {5, 1, {}}}},
      {site(5, 1), true, {comms, false, {5, 1, {}}}},
      {site(1, 2), false, {probe + "&locale=ru&view=chat", true, {1, 2, {}}}},
      {site(0, 3, kToken),
       true,
       {probe + "&handoff=" + kToken + "&locale=cs&view=mail", true, {0, 3, kToken}}},
      {plain, false, {comms + "?qv_view=mail&qv_ui=ru", false, {0, 2, {}}}},
      {plain, true, {probe + "&locale=ru&view=mail", true, {0, 2, {}}}},
      {background, true, {comms + "?qv_view=mail&qv_ui=ru", false, {0, 2, {}}}},
      {resumed, true, {comms + "?qv_view=mail&qv_ui=ru", false, {0, 2, {}}}},
  };
  for (const auto& c : cases) {
    // "ru" applies to starts without a site request, which open mail in it. A site request keeps
    // its own locale, so site(5, 1) stays at 1.
    EXPECT_EQ(initialView(c.start, "ru", c.suite), c.want) << c.want.address;
  }
  EXPECT_EQ(initialView(plain, "xx", false).launch.locale, 0u);
}

// A remembered app replaces the communications page only once it has been seen, and a probe page
// is left alone. An address on another host is not opened: with the index at 1, the result is
// /app/ on our own site.
TEST(FirstPage, RememberedWebApp) {
  const firstPage comms{communicationsURL({0, 0, {}}), false, {}};
  const firstPage probe{probeURL({0, 0, {}}), true, {}};
  const struct {
    firstPage page;
    bool appSeen;
    const char* appURL;
    int indexBefore;
    std::string want;
    int indexAfter;
  } cases[] = {
      {comms, false, "", 0, comms.address, 0},
      {comms, false, "/app/", 0, comms.address, 0},          // not seen
      {comms, true, "", 0, kOrigin + "/messenger-web/", 0},  // seen, no address
      {comms, true, "/app/", 0, kOrigin + "/app/", 1},
      {comms, true, "https://elsewhere.example/app/", 1, kOrigin + "/app/", 1},
      {probe, true, "/app/", 0, probe.address, 0},
  };
  for (const auto& c : cases) {
    // applyRememberedApp changes the page and the index in place, so each case gets a fresh copy
    // of both and nothing carries over to the next.
    firstPage p = c.page;
    desktopSettings s;
    s.AppSeen = c.appSeen;
    // A path stands for that path on the site.
    s.AppURL = std::string_view(c.appURL).starts_with("/") ? kOrigin + c.appURL : c.appURL;
    std::atomic<int> index{c.indexBefore};
    applyRememberedApp(p, s, index);
    EXPECT_EQ(p.address, c.want);
    EXPECT_EQ(index.load(), c.indexAfter);
  }
}

}  // namespace
}  // namespace messenger
