#include "launcher/site.hpp"

#include <build_settings.hpp>

namespace launcher {

std::string_view siteOrigin() {
  return settings::siteOrigin;
}

std::string_view releaseKeyText() {
  return settings::releaseKey;
}

}  // namespace launcher
