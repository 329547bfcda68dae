// Screen rectangles from the host. The first two bytes give the picture's size (1 to 256 each
// way), the rest is the payload. Whatever happens, nothing outside the announced rectangle
// changes, padding after each row included.
#include <cstdint>
#include <cstdlib>

#include "remotedesk/frames.hpp"

namespace {
constexpr std::uint8_t fillByte = 0xA5;
constexpr int padding = 12;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int w = data[0] + 1, h = data[1] + 1;
  base::ByteView payload(data + 2, size - 2);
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
  for (int y = 0; y < h; ++y) {
    for (int b = 0; b < f.Stride; ++b) {
      bool inside = y >= allowed.Y0 && y < allowed.Y1 && b >= allowed.X0 * 4 && b < allowed.X1 * 4;
      std::uint8_t v = f.Pix[static_cast<std::size_t>(y) * f.Stride + b];
      if (!inside && v != fillByte) std::abort();
      if (got && inside && b % 4 == 3 && v != 255) std::abort();
    }
  }
  return 0;
}
