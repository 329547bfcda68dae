/*
 * Converts between an app index and its full address, so that a remembered address can choose the
 * first page.
 */
#include "messenger/app_location.hpp"

#include <build_settings.hpp>

namespace messenger {

std::string appBase(int index) {
  return std::string(settings::siteOrigin) + std::string(appBasePaths.at(index));
}

std::optional<int> appBaseIndexOf(std::string_view address) {
  for (int i = 0; i < static_cast<int>(appBasePaths.size()); ++i) {
    if (address == appBase(i)) return i;
  }
  return std::nullopt;
}

void applyRememberedApp(firstPage& page, const desktopSettings& s, std::atomic<int>& appBaseIndex) {
  if (page.signInProbe || !s.AppSeen) return;
  // An unknown address leaves the shared index alone, and the page uses its current value.
  if (auto i = appBaseIndexOf(s.AppURL)) appBaseIndex = *i;
  page.address = appBase(appBaseIndex.load());
}

}  // namespace messenger
