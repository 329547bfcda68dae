// The relay and LAN options: where the relay key comes from, and what is refused.
#include "tools/qvremote/net_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace qvremote {
namespace {

const std::string pin(64, 'a');
const std::string secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e7";

Mode relayMode() {
  Mode m{"test", "", 0, relayOptions(), "", nullptr};
  return m;
}

base::Result<Args> parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return parseArgs(relayMode(), argv);
}

// A file in a folder of its own, removed with the fixture.
class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tag = base::randomBytes(6);
    ASSERT_TRUE(tag);
    dir_ = std::filesystem::temp_directory_path() / ("qvremote-key-" + base::hexEncode(*tag));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(KeyFile, TheKeyComesFromOneSourceInOrder) {
  const std::string file = write("key", "\n  \r\n  keyFromFile  \r\nsecondKey\n");
  const std::string blank = write("blank", " \n\r\n");
  struct Case {
    std::vector<std::string> args;
    const char* env;
    std::string key;  // empty: an error whose text has the part below
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--relay-key", " keyFromArg "}, "keyFromEnv", "keyFromArg", ""},
      {{"--relay-key-file", file}, "keyFromEnv", "keyFromFile", ""},
      {{}, "\nkeyFromEnv\nother", "keyFromEnv", ""},
      {{"--relay-key", "a", "--relay-key-file", file}, nullptr, "", "not both"},
      {{"--relay-key-file", blank}, "keyFromEnv", "", "holds no key"},
      {{"--relay-key-file", (dir_ / "missing").string()}, "keyFromEnv", "", "cannot read"},
      {{"--relay-key", "  "}, nullptr, "", "empty"},
      {{}, nullptr, "", "QV_RELAY_KEY"},
      {{}, " \n ", "", "QV_RELAY_KEY"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"--relay", "relay.example:443", "--relay-pin", pin};
    words.insert(words.end(), c.args.begin(), c.args.end());
    auto args = parse(words);
    ASSERT_TRUE(args) << args.error().text();
    auto s = relaySettings(*args, c.env);
    if (c.key.empty()) {
      ASSERT_FALSE(s) << "key " << s->key;
      EXPECT_NE(s.error().text().find(c.error), std::string::npos) << s.error().text();
    } else {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(s->key, c.key);
      EXPECT_EQ(s->addr, "relay.example:443");
      EXPECT_EQ(s->pinHex, pin);
    }
  }
}

TEST(RelayOptions, BadSettingsAreRefusedWithoutShowingTheKey) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--relay-pin", pin}, "--relay ADDR is needed"},
      {{"--relay", "relay.example", "--relay-pin", pin}, "--relay: expected host:port"},
      {{"--relay", ":443", "--relay-pin", pin}, "--relay: expected host:port"},
      {{"--relay", "relay.example:0", "--relay-pin", pin}, "--relay: expected host:port"},
      {{"--relay", "relay.example:443"}, "--relay-pin"},
      {{"--relay", "relay.example:443", "--relay-pin", pin.substr(1)}, "--relay-pin"},
      {{"--relay", "relay.example:443", "--relay-pin", std::string(64, 'g')}, "--relay-pin"},
  };
  for (const Case& c : cases) {
    auto words = c.args;
    words.insert(words.end(), {"--relay-key", secret});
    auto args = parse(words);
    ASSERT_TRUE(args) << args.error().text();
    EXPECT_TRUE(wantsRelay(*args));
    auto s = relaySettings(*args, secret.c_str());
    ASSERT_FALSE(s) << c.error;
    EXPECT_NE(s.error().text().find(c.error), std::string::npos) << s.error().text();
    EXPECT_EQ(s.error().text().find(secret), std::string::npos) << s.error().text();
  }
  auto none = parse({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(wantsRelay(*none));
}

TEST(NetOptions, Addresses) {
  struct Case {
    std::string text, digits;  // digits empty: refused
  };
  for (const Case& c : std::vector<Case>{{"832033172", "832033172"},
                                         {"832 033 172", "832033172"},
                                         {"832-033-172", "832033172"},
                                         {"032033172", ""},
                                         {"83203317", ""},
                                         {"8320331720", ""},
                                         {"", ""}}) {
    auto a = addressValue("--id", c.text);
    if (c.digits.empty()) {
      ASSERT_FALSE(a) << c.text;
      EXPECT_NE(a.error().text().find("--id"), std::string::npos);
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(*a, c.digits);
    }
  }
}

TEST(NetOptions, Targets) {
  auto one = targetsValue("--targets", "127.0.0.1:47631");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{"127.0.0.1:47631"});
  auto two = targetsValue("--targets", " 10.0.0.255:1 , peer.example:65535");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"10.0.0.255:1", "peer.example:65535"}));
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", ":47631",
                          "127.0.0.1:1,", "127.0.0.1:1,,127.0.0.1:2"}) {
    auto t = targetsValue("--targets", bad);
    EXPECT_FALSE(t) << bad;
  }
}

}  // namespace
}  // namespace qvremote
