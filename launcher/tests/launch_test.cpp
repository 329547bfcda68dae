#include "launcher/launch.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(LaunchCommandLine, SuiteLinksAndEverythingElse) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    bool valid;
    std::optional<Command> command;
    const char* locale;
  } cases[] = {
      {{}, true, std::nullopt, ""},
      {{"--open-uri", "qavira-suite://open/messenger/cs"}, true, Command::Messenger, "cs"},
      {{"--open-uri", "qavira-suite:open/support/hy"}, true, Command::Support, "hy"},
      {{"--open-uri", "qavira-suite://open/support/en"}, true, Command::Support, "en"},
      {{"--open-uri", "qavira-suite:open/messenger/ru"}, true, Command::Messenger, "ru"},
      {{"--open-uri", "qavira-suite://open/messenger/de"}, false, std::nullopt, ""},
      {{"--open-uri", "qavira-suite://open/messenger/en/"}, false, std::nullopt, ""},
      {{"--open-uri", "qavira-suite://open/messenger/en?x=1"}, false, std::nullopt, ""},
      {{"--open-uri", "qavira-suite://open/apps/en"}, false, std::nullopt, ""},
      {{"--open-uri", "qavira-suite://open/messenger"}, false, std::nullopt, ""},
      {{"--open-uri", "qavira-suite://open//en"}, false, std::nullopt, ""},
      {{"--open-uri", "qavira-suite://open/Messenger/en"}, false, std::nullopt, ""},
      {{"--open-uri", "qavira-suite://open/messenger/EN"}, false, std::nullopt, ""},
      {{"--open-uri", "qavira-suite:/open/messenger/en"}, false, std::nullopt, ""},
      {{"--open-uri", "qavira-suite://opens/messenger/en"}, false, std::nullopt, ""},
      {{"--open-uri", "qavira-desktop-v1-6-1:open/chat/en"}, false, std::nullopt, ""},
      {{"--open-uri"}, false, std::nullopt, ""},
      {{"--open-uri", "qavira-suite://open/messenger/en", "x"}, false, std::nullopt, ""},
      {{"qavira-suite://open/messenger/en"}, false, std::nullopt, ""},
      {{"--OPEN-URI", "qavira-suite://open/messenger/en"}, false, std::nullopt, ""},
      {{"--background"}, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Launch l = parseLaunch(c.args);
    EXPECT_EQ(l.valid, c.valid);
    EXPECT_EQ(l.command, c.command);
    EXPECT_EQ(l.locale, c.locale);
  }
}

TEST(LaunchAddresses, ByCommandAndLanguage) {
  const std::string o = "https://academy.example";
  const struct {
    Command command;
    const char* locale;
    std::string want;
  } cases[] = {
      {Command::Apps, "en", o + "/qavira-apps/"},
      {Command::Apps, "hy", o + "/qavira-apps-hy/"},
      {Command::Apps, "ru", o + "/qavira-apps-ru/"},
      {Command::Apps, "cs", o + "/qavira-apps-cs/"},
      {Command::Website, "en", o + "/"},
      {Command::Website, "hy", o + "/academy-preview/"},
      {Command::Website, "ru", o + "/academy-preview-ru/"},
      {Command::Website, "cs", o + "/academy-preview-cs/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressFor(c.command, o, c.locale), c.want) << c.locale;
  }
  EXPECT_EQ(programFor(Command::Messenger), "Qavira-Messenger.exe");
  EXPECT_EQ(programFor(Command::Support), "Qavira-Support.exe");
  EXPECT_EQ(programFor(Command::Website), "");
}

TEST(LaunchTexts, FourLanguages) {
  EXPECT_EQ(copyFor("cs").launchError,
            "Aplikaci se nepodařilo otevřít. Spusťte znovu instalátor Qavira Desktop.");
  EXPECT_EQ(copyFor("ru").support, "Удалённая поддержка");
  EXPECT_EQ(copyFor("hy").messenger, "Messenger");
  EXPECT_EQ(copyFor("de").website, "Open Qavira website");
  // Every language has every text.
  for (const char* l : {"en", "hy", "ru", "cs"}) {
    const uiCopy& c = copyFor(l);
    for (std::string_view t : {c.messenger, c.support, c.updates, c.website, c.description,
                               c.launchError, c.appsError, c.websiteError}) {
      EXPECT_FALSE(t.empty()) << l;
    }
  }
}

}  // namespace
}  // namespace launcher
