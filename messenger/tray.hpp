// The tray icon's fixed numbers and texts: its id, its callback message, the menu's commands,
// and the cutting of tooltip and balloon texts to the sizes of the notify-icon record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace messenger {

inline constexpr unsigned trayIconId = 1;

// The commands of the tray menu, in the menu's order.
inline constexpr unsigned cmdTrayOpen = 301;
inline constexpr unsigned cmdTrayRemote = 302;
inline constexpr unsigned cmdTrayAutostart = 303;
inline constexpr unsigned cmdTrayQuit = 304;

// UTF-16 units written before the text is cut: tooltip, balloon title, balloon text. With a
// surrogate pair kept whole and the terminating zero, each fits its field of the record.
inline constexpr std::size_t tipLimit = 126;
inline constexpr std::size_t balloonTitleLimit = 62;
inline constexpr std::size_t balloonTextLimit = 254;

// What a click on the last balloon leads to: the sign-in (`signIn`), or the page's notice with
// this id and address; an empty target only shows the window.
struct balloonTarget {
  bool signIn = false;
  std::string noticeID;
  std::string noticeURL;
};

// The text as UTF-16, cut before the first character that would start once `limit` units are
// written (a surrogate pair that starts before the limit is kept whole).
std::u16string cutUTF16(std::string_view text, std::size_t limit);

}  // namespace messenger
