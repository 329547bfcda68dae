#include "messenger/page_scripts.hpp"

#include <build_settings.hpp>

#include <algorithm>

#include "messenger/page_bridge_script.hpp"

namespace messenger {
namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string pageBridgeScript(std::string_view version) {
  std::string_view origin = settings::siteOrigin;
  origin.remove_prefix(std::min(origin.find("://") + 3, origin.size()));
  std::string s(pageBridgeTemplate);
  replaceAll(s, "%%QV_SITE_HOST%%", origin);
  replaceAll(s, "%%QV_SITE_WWW_HOST%%", settings::siteWWWHost);
  replaceAll(s, "%%QV_DESKTOP_VERSION%%", version);
  replaceAll(s, "%%QV_DESKTOP_CAPS%%", desktopCaps);
  return s;
}

}  // namespace messenger
