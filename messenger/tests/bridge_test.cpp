#include <gtest/gtest.h>
#include <build_settings.hpp>

#include <string>
#include <vector>

#include "messenger/bridge.hpp"

namespace messenger {
namespace {

const std::string kOrigin(settings::siteOrigin);
const std::string kHost = kOrigin.substr(kOrigin.find("://") + 3);
const std::string kWWW(settings::siteWWWHost);
const std::string kPage = kOrigin + "/my-account/communications/";

// Records each operation as one line.
class recordingOps final : public bridgeOps {
 public:
  std::vector<std::string> calls;
  void onNotice(const notice& n) override {
    calls.push_back("notice " + std::to_string(static_cast<int>(n.kind)) + " " + n.id + " " +
                    n.from + "|" + n.title + "|" + n.url);
  }
  void onNoticeCancel(const std::string& id) override { calls.push_back("cancel " + id); }
  void showRemoteSupport() override { calls.push_back("remote"); }
  void connectRemote(const std::string& a) override { calls.push_back("connect " + a); }
  void openInBrowser(const std::string& url) override { calls.push_back("open " + url); }
  void startOwnDesktopUpdate(const std::string& link) override {
    calls.push_back("update " + link);
  }
  void handleDirectSignIn(const std::string& source, const std::string& type) override {
    calls.push_back("signin " + source + " " + type);
  }
  void handleBrowserHandoffProbe(const std::string& source, const std::string& status) override {
    calls.push_back("probe " + source + " " + status);
  }
  void registerConferenceMedia(const std::string& source, const std::string& origin) override {
    calls.push_back("conference " + source + " " + origin);
  }
};

std::vector<std::string> handled(const std::string& source, const std::string& text) {
  recordingOps ops;
  const bool called = handleWebMessage(source, text, ops);
  EXPECT_EQ(called, !ops.calls.empty()) << text;
  return ops.calls;
}

using calls = std::vector<std::string>;

TEST(PageBridge, EveryType) {
  const struct {
    std::string text;
    calls want;
  } cases[] = {
      {R"({"type":"qv-notify","kind":"voice","id":"c1","from":" Anna ","title":"Hi","url":")" +
           kOrigin + R"(/c"})",
       {"notice 0 c1 Anna|Hi|" + kOrigin + "/c"}},
      {R"({"type":"qv-notify-cancel","id":"c1"})", {"cancel c1"}},
      {R"({"type":"qv-remote-open"})", {"remote"}},
      {R"({"type":"qv-remote-connect","address":"123456789"})", {"connect 123456789"}},
      {R"({"type":"qv-open-external","url":"https://other.example/x"})",
       {"open https://other.example/x"}},
      {R"({"type":"qv-open-external","url":"http://other.example/x"})",
       {"open http://other.example/x"}},
      {R"({"type":"qv-desktop-update","view":"chat","locale":"ru"})",
       {"update qavira-desktop-update:open/chat/ru"}},
      {R"({"type":"qv-desktop-signin-here"})", {"signin " + kPage + " qv-desktop-signin-here"}},
      {R"({"type":"qv-desktop-direct-probe"})", {"signin " + kPage + " qv-desktop-direct-probe"}},
      {R"({"type":"qv-desktop-browser-signin"})",
       {"signin " + kPage + " qv-desktop-browser-signin"}},
      {R"({"type":"qv-desktop-handoff-probe","status":"ready"})", {"probe " + kPage + " ready"}},
      {R"({"type":"qv-desktop-conference-media","origin":"https://meet.example"})",
       {"conference " + kPage + " https://meet.example"}},
      // Keys in any case, unknown keys, null values and white space.
      {R"( {"Type":"qv-notify-cancel","ID":"c2","extra":[1,{"a":2}],"from":null} )", {"cancel c2"}},
      {R"({"type":"x","TYPE":"qv-remote-open"})", {"remote"}},
  };
  for (const auto& c : cases) EXPECT_EQ(handled(kPage, c.text), c.want) << c.text;
}

TEST(PageBridge, BadMessagesAreDropped) {
  const std::string cases[] = {
      "",
      "not json",
      R"(["qv-remote-open"])",
      R"("qv-remote-open")",
      "null",
      R"({"type":"qv-remote-open"} {})",
      R"({"type":"qv-remote-open")",
      R"({"type":"qv-notify-cancel","id":5})",
      R"({"type":"qv-remote-open","title":true})",
      R"({"type":"qv-remote-open","Title":"x","TITLE":{}})",
      R"({"type":["qv-remote-open"]})",
      R"({"type":"qv-notify "})",
      R"({"type":"QV-REMOTE-OPEN"})",
      R"({"type":"qv-unknown"})",
      R"({})",
      R"({"type":"qv-notify","kind":"voice","id":"bad id"})",
      R"({"type":"qv-notify","kind":"ring","id":"c1"})",
      R"({"type":"qv-notify","kind":"chat","id":"c1","url":"https://evil.example/"})",
      R"({"type":"qv-notify-cancel","id":""})",
      R"({"type":"qv-remote-connect","address":"012345678"})",
      R"({"type":"qv-remote-connect","address":"12345678"})",
      R"({"type":"qv-open-external","url":"HTTPS://other.example/"})",
      R"({"type":"qv-open-external","url":"mailto:a@b.example"})",
      R"js({"type":"qv-open-external","url":"javascript:alert(1)"})js",
      R"({"type":"qv-open-external","url":""})",
      "{\"type\":\"qv-remote-open\",\"x\":\"" + std::string(1 << 20, 'a') + "\",",
  };
  for (const auto& text : cases) EXPECT_EQ(handled(kPage, text), calls{}) << text.substr(0, 80);
}

TEST(PageBridge, OnlyFirstPartyDocumentsAreObeyed) {
  const std::string msg = R"({"type":"qv-notify","kind":"chat","id":"m1"})";
  const struct {
    std::string source;
    bool obeyed;
  } cases[] = {
      {kPage, true},
      {"https://" + kWWW + "/x", true},
      {"https://other.example/", false},
      {"http://" + kHost + "/", false},
      {kOrigin + ":8443/", false},
      {"https://user@" + kHost + "/", false},
      {"https://" + kHost + ".other.example/", false},
      {"", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handled(c.source, msg).size(), c.obeyed ? 1u : 0u) << c.source;
  }
}

}  // namespace
}  // namespace messenger
