// The scripts that the Messenger installs in every document of its web view, in their order.
#pragma once

#include <string>
#include <string_view>

namespace messenger {

// The capabilities that the page bridge announces to the site.
inline constexpr std::string_view desktopCaps = R"(["notify","conference-media"])";

// The page bridge script for a Messenger of `version`, for the site's host and www host.
std::string pageBridgeScript(std::string_view version);

}  // namespace messenger
