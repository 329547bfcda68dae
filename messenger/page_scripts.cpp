#include "messenger/page_scripts.hpp"

#include <build_settings.hpp>

#include "base/text.hpp"
#include "messenger/launch.hpp"
#include "messenger/page_bridge_script.hpp"

namespace messenger {

std::string pageBridgeScript(std::string_view version) {
  std::string s(pageBridgeTemplate);
  base::replaceAll(s, "%%QV_SITE_HOST%%", siteHost());
  base::replaceAll(s, "%%QV_SITE_WWW_HOST%%", settings::siteWWWHost);
  base::replaceAll(s, "%%QV_DESKTOP_VERSION%%", version);
  base::replaceAll(s, "%%QV_DESKTOP_CAPS%%", desktopCaps);
  return s;
}

}  // namespace messenger
