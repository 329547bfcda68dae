// A PNG file of a 24-bit picture, stored without compression (deflate's stored blocks): enough
// for screenshots that people look at, with no library behind it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvwin {

// `bgrx` holds h rows of w pixels, 4 bytes each (blue, green, red, unused), top row first.
std::string encodePNG(int w, int h, const std::vector<std::uint8_t>& bgrx);

}  // namespace qvwin
