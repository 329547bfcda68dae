// Notices from the page: their kinds and decoding, the cleaning of the texts they carry, the
// decisions that turn one into a sound, a balloon or a ringing call, and the scripts that tell
// the page what the user chose.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "messenger/texts.hpp"

namespace messenger {

// The kinds of notice, in the page's order; the first three ring.
enum class notifyKind { voice = 0, video = 1, class_ = 2, chat = 3, mail = 4, missed = 5 };

inline constexpr bool rings(notifyKind k) {
  return k == notifyKind::voice || k == notifyKind::video || k == notifyKind::class_;
}
// The kind of a page name ("voice", ..., "missed"), matched exactly.
std::optional<notifyKind> kindOfName(std::string_view name);
// The localized word of a kind ("Voice call", ...).
std::string_view kindWord(const notifyWords& w, notifyKind k);

struct notice {
  notifyKind kind = notifyKind::chat;
  std::string id;
  std::string from;   // at most 60 characters
  std::string title;  // at most 120 characters
  std::string url;    // empty or first-party
  bool fromMessenger = false;
  friend bool operator==(const notice&, const notice&) = default;
};

inline constexpr std::size_t fromLimit = 60;
inline constexpr std::size_t titleLimit = 120;

// 1 to 128 bytes of ASCII letters, digits and "-_.:".
bool validNoticeID(std::string_view id);
// One line of at most `limit` characters: control and bidirectional formatting characters and
// runs of white space become single spaces, surrounding white space goes, and a cut text ends
// in "…".
std::string cleanLine(std::string_view text, std::size_t limit);
// A notice of the page's texts; nothing when the kind, id or url is not acceptable.
std::optional<notice> parseNotice(std::string_view kind, std::string_view id, std::string_view from,
                                  std::string_view title, std::string_view url);

// A double-quoted script string literal of `text`, safe anywhere inside a script or an HTML
// script element.
std::string jsString(std::string_view text);
// A script that raises the CustomEvent `name` on window with {id, url} (url only when not
// empty) as its detail.
std::string dispatchScript(std::string_view name, std::string_view id, std::string_view url);

inline constexpr std::string_view answerEvent = "qv-desktop-answer";
inline constexpr std::string_view declineEvent = "qv-desktop-decline";
inline constexpr std::string_view openEvent = "qv-desktop-open";

// What one notice leads to.
struct noticePlan {
  std::optional<int> sound;  // a qvsound kind played once
  bool balloon = false;      // a balloon with `title` and `text`
  std::string title, text;
  bool ring = false;  // start a call with the notice
  friend bool operator==(const noticePlan&, const noticePlan&) = default;
};

// The plan for notice `n`, given the id of the call that rings (nothing when none), whether the
// main window is in front (the foreground window, visible and not minimised), and the words of
// the user's language.
noticePlan planNotice(const notice& n, const std::optional<std::string>& ringingID, bool inFront,
                      const notifyWords& words);

// The caller's name of a notice, or the `someone` word.
std::string_view callerName(const notice& n, const notifyWords& words);

}  // namespace messenger
