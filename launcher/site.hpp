// The launcher's build settings that a test configuration replaces: where the academy site is
// and whom suite releases must be signed by. Each program links one definition (site.cpp,
// compiled with its configuration's settings).
#pragma once

#include <string_view>

namespace launcher {

// "https://host", no trailing slash.
std::string_view siteOrigin();
// The release verification key, standard Base64.
std::string_view releaseKeyText();

}  // namespace launcher
