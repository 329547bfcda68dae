// Pictures as PNG files, for screenshots that a person looks at.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "remotedesk/frames.hpp"

namespace qvtest {

// Writes the frame (blue, green, red, a fourth byte that is ignored) as an RGB PNG.
base::Status writePNG(const std::filesystem::path& path, const remotedesk::Frame& f);

// The path of a screenshot named `name` in the build's screenshot folder, which it creates.
std::filesystem::path screenshotPath(std::string_view name);

}  // namespace qvtest
