// Screen rectangles from the host. The first two bytes give the picture's size (1 to 256 each
// way), the rest is the payload. Whatever happens, nothing outside the announced rectangle
// changes, padding after each row included.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "remotedesk/frames.hpp"

namespace {

constexpr std::uint8_t fillByte = 0xA5;
constexpr int padding = 12;
constexpr std::size_t maxStride = 256 * 4 + padding;

// Whether the n bytes at p are all fillByte. One comparison a row instead of one a byte: the
// check costs less than the decoding it checks.
bool untouched(const std::uint8_t* p, std::size_t n) {
  static const std::vector<std::uint8_t> fill(maxStride, fillByte);
  return n == 0 || std::memcmp(p, fill.data(), n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int w = data[0] + 1, h = data[1] + 1;
  base::ByteView payload(data + 2, size - 2);
  // Exactly the picture's bytes, so that the address sanitizer sees a write past its end.
  remotedesk::Frame f{
      w, h, w * 4 + padding,
      std::vector<std::uint8_t>(static_cast<std::size_t>(w * 4 + padding) * h, fillByte)};
  auto got = remotedesk::ApplyRect(f, payload);

  remotedesk::Rect allowed;  // empty unless the header announces a rectangle inside the picture
  if (payload.size() >= 8) {
    int x = payload[0] << 8 | payload[1], y = payload[2] << 8 | payload[3];
    int rw = payload[4] << 8 | payload[5], rh = payload[6] << 8 | payload[7];
    if (x + rw <= w && y + rh <= h) allowed = {x, y, x + rw, y + rh};
  }
  if (got && !(*got == allowed)) std::abort();
  // Row by row: the bytes before the rectangle, after it and (for the other rows) all of them
  // keep the fill; inside it every pixel's fourth byte is 255 once a rectangle was written.
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = f.Pix.data() + static_cast<std::size_t>(y) * f.Stride;
    const bool inRows = y >= allowed.Y0 && y < allowed.Y1 && !allowed.Empty();
    if (!inRows) {
      if (!untouched(row, static_cast<std::size_t>(f.Stride))) std::abort();
      continue;
    }
    const auto from = static_cast<std::size_t>(allowed.X0) * 4;
    const auto to = static_cast<std::size_t>(allowed.X1) * 4;
    if (!untouched(row, from) || !untouched(row + to, static_cast<std::size_t>(f.Stride) - to)) {
      std::abort();
    }
    if (!got) continue;
    for (std::size_t b = from + 3; b < to; b += 4) {
      if (row[b] != 255) std::abort();
    }
  }
  return 0;
}
