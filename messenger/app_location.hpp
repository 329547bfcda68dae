// Where the site's messenger web app lives: its two possible bases, the index of the one in use
// (shared between the UI thread and background probes), and the first page that the settings
// remember.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "messenger/desktop_settings.hpp"
#include "messenger/launch.hpp"

namespace messenger {

// The paths of the app bases below the site origin, in the order of their indexes.
inline constexpr std::array<std::string_view, 2> appBasePaths = {"/messenger-web/", "/app/"};

// The app base of an index: the site origin followed by its path.
std::string appBase(int index);
// The index of the app base that `address` is exactly; nothing for any other address.
std::optional<int> appBaseIndexOf(std::string_view address);

// The settings step of the first page: a page that is not a sign-in probe becomes the app base
// at the shared index once the settings say that the app was seen, and an app address that the
// settings remember sets that index first.
void applyRememberedApp(firstPage& page, const desktopSettings& s, std::atomic<int>& appBaseIndex);

}  // namespace messenger
