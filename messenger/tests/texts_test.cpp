#include <gtest/gtest.h>

#include <string>

#include "messenger/protocols.hpp"
#include "messenger/texts.hpp"
#include "messenger/tray.hpp"

namespace messenger {
namespace {

TEST(Protocols, SchemesByBuild) {
  EXPECT_EQ(siteSchemes("1.6.1", false),
            (std::vector<std::string>{"qavira-desktop-v1-6-1", "qavira-desktop-update",
                                      "qavira-desktop-browser", "qavira-messenger"}));
  // A staging build leaves the update scheme to whichever build registered it.
  EXPECT_EQ(siteSchemes("1.6.1", true),
            (std::vector<std::string>{"qavira-desktop-v1-6-1", "qavira-desktop-browser",
                                      "qavira-messenger"}));
}

TEST(Protocols, RegistryValuesOfAScheme) {
  const std::string exe = "C:\\Program Files\\Qavira Desktop\\bin\\Qavira-Messenger.exe";
  EXPECT_EQ(
      protocolValues(exe, "qavira-messenger"),
      (std::vector<registryValue>{{"Software\\Classes\\qavira-messenger\\shell\\open\\command", "",
                                   "\"" + exe + "\" --open-from-site \"%1\""},
                                  {"Software\\Classes\\qavira-messenger", "", "URL:Qavira Desktop"},
                                  {"Software\\Classes\\qavira-messenger", "URL Protocol", ""}}));
  EXPECT_EQ(runCommand(exe), "\"" + exe + "\" --background");
  EXPECT_EQ(runValueName(false), "Qavira Desktop");
  EXPECT_EQ(runValueName(true), "Qavira Desktop Suite Messenger");
}

TEST(Texts, FilledAndFallingBackToEnglish) {
  EXPECT_EQ(readyQuestion("en", "1.6.2"),
            "Qavira Desktop 1.6.2 is ready. Choose Yes to download and open the update. The "
            "previous Desktop window will close, ending any active call.");
  EXPECT_TRUE(readyQuestion("cs", "2.0.0").starts_with("Je dostupná verze Qavira Desktop 2.0.0."));
  EXPECT_EQ(wordsFor("de").quit, "Quit");
  EXPECT_EQ(wordsFor("ru").quit, "Выход");
  EXPECT_EQ(updateTextsFor("").legacy, updateTextsFor("en").legacy);
  EXPECT_EQ(missingWebViewText("https://example.test/wv2"),
            "The website window needs Microsoft Edge WebView2 Runtime.\n\nInstall it from "
            "https://example.test/wv2 and open Qavira Desktop again.\n\nRemote support works "
            "without it (gold button).");
  // Each question of two paragraphs has them separated by one empty line.
  for (const char* l : {"en", "hy", "ru", "cs"}) {
    const std::string ask(wordsFor(l).askAutostart);
    EXPECT_NE(ask.find("\n\n"), std::string::npos) << l;
    EXPECT_EQ(ask.find("\n\n\n"), std::string::npos) << l;
  }
  EXPECT_EQ(mainWindowTitle(false), "Qavira Messenger");
  EXPECT_EQ(mainWindowTitle(true), "Qavira Messenger \u00B7 Staging");
  EXPECT_EQ(lessonsPath("hy"), "/my-lessons/");
  EXPECT_EQ(lessonsPath("xx"), "/my-lessons-en/");
}

TEST(Tray, TextsAreCutToTheirFields) {
  EXPECT_EQ(cutUTF16("Qavira", tipLimit), u"Qavira");
  EXPECT_EQ(cutUTF16(std::string(200, 'a'), tipLimit).size(), 126u);
  EXPECT_EQ(cutUTF16(std::string(300, 'a'), balloonTextLimit).size(), 254u);
  EXPECT_EQ(cutUTF16(std::string(63, 'a'), balloonTitleLimit).size(), 62u);
  // A pair that starts at the last place is kept whole: 127 units and the zero fill 128.
  const std::string emoji = "\xF0\x9F\x93\x9E";  // U+1F4DE, two UTF-16 units
  const std::u16string cut = cutUTF16(std::string(125, 'a') + emoji + "b", tipLimit);
  EXPECT_EQ(cut.size(), 127u);
  EXPECT_EQ(cut.substr(125), u"\U0001F4DE");
  EXPECT_EQ(cutUTF16(std::string(126, 'a') + emoji, tipLimit).size(), 126u);
  EXPECT_EQ(cutUTF16("bad \xff byte", tipLimit), u"bad \uFFFD byte");
  // Every tooltip of the four languages fits without a cut.
  for (const char* l : {"en", "hy", "ru", "cs"}) {
    EXPECT_LT(cutUTF16(wordsFor(l).trayTip, 1000).size(), tipLimit) << l;
  }
}

}  // namespace
}  // namespace messenger
