// The Messenger's texts that users see, in the four UI languages ("en", "hy", "ru", "cs"); a
// locale without a table uses English.
#pragma once

#include <string>
#include <string_view>

namespace messenger {

// The words of notices, the tray and the call window.
struct notifyWords {
  std::string_view voice, video, class_, chat, mail, missed;
  std::string_view answer, decline, calling, someone;
  std::string_view trayTip, keepsRunning, signInNeeded;
  std::string_view open, remote, autostart, quit, askAutostart, messages;
};
const notifyWords& wordsFor(std::string_view locale);

// The texts of the update hand-over; `ready` holds "%s" for the new version.
struct updateTexts {
  std::string_view ready, legacy, closeFirst, failure;
};
const updateTexts& updateTextsFor(std::string_view locale);
// The ready question with the new version filled in.
std::string readyQuestion(std::string_view locale, std::string_view version);

// The texts of the desktop sign-in: the answer of the loopback callback, the status panel of a
// browser handoff, and the sign-in choices that the page script shows.
struct signInTexts {
  std::string_view callbackDone;
  std::string_view heading, codeMessage, failure;
  std::string_view button, choicesHeading, choicesText, signInHere;
};
const signInTexts& signInTextsFor(std::string_view locale);

// Titles of the Messenger's message boxes.
inline constexpr std::string_view boxTitle = "Qavira";
inline constexpr std::string_view updateBoxTitle = "Qavira Desktop Update";
inline constexpr std::string_view mainTitle = "Qavira Messenger";
inline constexpr std::string_view stagingTitle = "Qavira Messenger \u00B7 Staging";
inline constexpr std::string_view mainWindowTitle(bool staging) {
  return staging ? stagingTitle : mainTitle;
}
inline constexpr std::string_view waitingText = "Opening Qavira\u2026";

inline constexpr std::string_view supportNotOpenText =
    "Qavira Support could not open on this computer. Try again in a moment.";
// The missing web view runtime message, with the runtime's download link.
std::string missingWebViewText(std::string_view downloadLink);

// The site's lessons page path of a locale.
std::string_view lessonsPath(std::string_view locale);

}  // namespace messenger
