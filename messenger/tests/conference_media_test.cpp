#include <gtest/gtest.h>
#include <build_settings.hpp>

#include <string>

#include "messenger/conference_media.hpp"
#include "webview/webview.hpp"

namespace messenger {
namespace {

const std::string kOrigin(settings::siteOrigin);
const std::string kPage = kOrigin + "/my-account/communications/?qv_view=call&qv_ui=en";
const std::string kOther = kOrigin + "/lessons/";

TEST(ConferenceMedia, CanonicalOrigins) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"https://meet.example", "https://meet.example"},
      {"https://MEET.Example/room?x#y", "https://meet.example"},
      {"https://meet.example:443", "https://meet.example"},
      {"https://meet.example:8443/", "https://meet.example:8443"},
      {"https://10.0.0.1:9000", "https://10.0.0.1:9000"},
      {"https://[::1]", "https://[::1]"},
      {"https://[2001:DB8::1]:8443", "https://[2001:db8::1]:8443"},
      {"https://[::ffff:10.0.0.1]", "https://[::ffff:10.0.0.1]"},
      {"https://meet.example:0", ""},
      {"https://meet.example:65536", ""},
      {"https://meet.example:", ""},
      {"http://meet.example", ""},
      {"https://user@meet.example", ""},
      {"https://", ""},
      {"https://meet_room.example", ""},
      {"https://m%65et.example", ""},
      {"https://meet.example\\x", ""},
      {"https://[fe80::1%25eth0]", ""},
      {"https://[1:2:3:4:5:6:7:8:9]", ""},
      {"https://[::1::2]", ""},
      {"https:meet.example", ""},
      {"meet.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(conferenceOrigin(c.in), c.want) << c.in;
}

// A conference page loaded by navigation 7.
conferenceMedia loaded() {
  conferenceMedia m;
  m.startNavigation(7, true);
  m.completeNavigation(7, true, true, kPage);
  return m;
}

TEST(ConferenceMedia, Registration) {
  conferenceMedia m = loaded();
  EXPECT_EQ(m.document, kPage);
  EXPECT_FALSE(m.loading);
  // Only canonical origins are taken.
  for (const std::string bad : {"https://Meet.example", "https://meet.example:443",
                                "https://meet.example/", "http://meet.example"}) {
    EXPECT_FALSE(m.registerOrigin(kPage, kPage, bad)) << bad;
  }
  EXPECT_TRUE(m.registerOrigin(kPage, kPage, "https://meet.example:8443"));
  EXPECT_TRUE(m.registerOrigin(kPage, kPage, "https://meet.example"));
  EXPECT_EQ(m.origin, "https://meet.example");
  EXPECT_TRUE(m.allows(kPage, "https://meet.example/room/1"));
  EXPECT_TRUE(m.allows(kPage, "https://MEET.example:443/x"));
  EXPECT_FALSE(m.allows(kPage, "https://meet.example:8443/x"));
  EXPECT_FALSE(m.allows(kPage, "https://other.example/"));
  EXPECT_FALSE(m.allows(kOther, "https://meet.example/"));
  // Another page or a page that is no longer on top cannot register.
  EXPECT_FALSE(m.registerOrigin(kOther, kOther, "https://x.example"));
  EXPECT_FALSE(m.registerOrigin(kPage, kOther, "https://x.example"));
  EXPECT_EQ(m.origin, "https://meet.example");
  EXPECT_TRUE(m.registerOrigin(kPage, kPage, ""));
  EXPECT_EQ(m.origin, "");
  EXPECT_FALSE(m.allows(kPage, "https://meet.example/"));
}

TEST(ConferenceMedia, NavigationClearsIt) {
  // Before the page's navigation completed, and after a failed or foreign one, nothing registers.
  conferenceMedia m;
  m.startNavigation(7, true);
  EXPECT_FALSE(m.registerOrigin(kPage, kPage, "https://meet.example"));
  m.completeNavigation(8, true, true, kPage);  // another navigation's end
  EXPECT_TRUE(m.loading);
  m.completeNavigation(7, true, false, kPage);
  EXPECT_FALSE(m.loading);
  EXPECT_FALSE(m.registerOrigin(kPage, kPage, "https://meet.example"));
  m.startNavigation(9, false);
  m.completeNavigation(9, false, true, kPage);
  EXPECT_EQ(m.document, "");
  m.startNavigation(10, true);
  m.completeNavigation(10, true, true, kOther);
  EXPECT_EQ(m.document, "");

  // A same-document change of the address forgets the origin; a new start forgets everything.
  m = loaded();
  ASSERT_TRUE(m.registerOrigin(kPage, kPage, "https://meet.example"));
  m.sourceChanged(kPage);
  EXPECT_EQ(m.origin, "https://meet.example");
  const std::string changed = kPage + "&x=1";
  m.sourceChanged(changed);
  EXPECT_EQ(m.origin, "");
  EXPECT_EQ(m.document, changed);
  EXPECT_TRUE(m.registerOrigin(changed, changed, "https://meet.example"));
  m.sourceChanged(kOther);
  EXPECT_EQ(m, (conferenceMedia{"", "", 7, false}));
  m = loaded();
  ASSERT_TRUE(m.registerOrigin(kPage, kPage, "https://meet.example"));
  m.startNavigation(11, true);
  EXPECT_EQ(m, (conferenceMedia{"", "", 11, true}));
  // While loading, address changes do nothing.
  m.sourceChanged(kOther);
  EXPECT_EQ(m, (conferenceMedia{"", "", 11, true}));
}

TEST(Permissions, Decisions) {
  using namespace webview;
  conferenceMedia m = loaded();
  ASSERT_TRUE(m.registerOrigin(kPage, kPage, "https://meet.example"));
  const permissionRules rules{[](std::string_view a) { return a.starts_with(kOrigin + "/"); },
                              [&](int kind, std::string_view a) {
                                return (kind == permissionCamera || kind == permissionMicrophone) &&
                                       m.allows(kPage, a);
                              }};
  const struct {
    const char* name;
    int stored, kind;
    std::string address;
    bool saveOff;  // whether switching the profile's memory off works
    int want;
  } cases[] = {
      {"first-party camera", permissionAllow, permissionCamera, kOther, true, permissionAllow},
      {"registered frame asks", permissionAllow, permissionCamera, "https://meet.example/r", true,
       permissionDefault},
      {"registered frame, microphone", permissionAllow, permissionMicrophone,
       "https://meet.example/r", true, permissionDefault},
      {"registered frame without the extended arguments", permissionAllow, permissionCamera,
       "https://meet.example/r", false, permissionDeny},
      {"registered frame, clipboard", permissionAllow, permissionClipboardRead,
       "https://meet.example/r", true, permissionDeny},
      {"other frame", permissionAllow, permissionCamera, "https://other.example/", true,
       permissionDeny},
      {"empty address", permissionAllow, permissionCamera, "", true, permissionDeny},
      {"geolocation is the runtime's", permissionDefault, 5, "https://other.example/", true,
       permissionDefault},
      {"a denied kind stays denied", permissionDeny, permissionCamera, kOther, true,
       permissionDeny},
  };
  for (const auto& c : cases) {
    int asked = 0;
    const int got = permissionState(c.stored, c.kind, c.address, rules, [&] {
      ++asked;
      return c.saveOff;
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(asked, 1) << c.name;
  }
  // Without a source rule an allowed kind stays allowed; without a prompt rule, others are denied.
  EXPECT_EQ(permissionState(permissionAllow, permissionCamera, "https://x.example/", {},
                            [] { return true; }),
            permissionAllow);
  EXPECT_EQ(permissionState(permissionAllow, permissionCamera, "https://meet.example/",
                            {rules.sourceAllowed, nullptr}, [] { return true; }),
            permissionDeny);
}

}  // namespace
}  // namespace messenger
