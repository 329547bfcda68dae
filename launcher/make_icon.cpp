// Draws the launcher's two icons and writes them as Windows .ico files, 32-bit with alpha:
//   program  a dark rounded square holding four gold tiles, one for each app the launcher opens
//            (16 to 256 pixels)
//   emblem   the four tiles alone, for the window's dark background (sizes for 50 pixels at
//            100 % to 200 % scaling)
// Built and run on the build machine by the Windows build: make_icon program|emblem OUT.ico
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct rgba {
  double r, g, b, a;
};

// Coverage of a shape given by its signed distance d (negative inside), one pixel of smoothing.
double cover(double d, double px) {
  return std::clamp(0.5 - d / px, 0.0, 1.0);
}

double roundedBox(double x, double y, double halfW, double halfH, double radius) {
  const double qx = std::abs(x) - (halfW - radius), qy = std::abs(y) - (halfH - radius);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) -
         radius;
}

rgba over(rgba top, rgba under) {
  const double a = top.a + under.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](double t, double u) { return (t * top.a + u * under.a * (1 - top.a)) / a; };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), a};
}

// One image, rows bottom-up as an icon's bitmap wants them, 4 bytes a pixel (BGRA).
std::vector<std::uint8_t> draw(int n, bool withBackground) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(n) * n * 4);
  const double unit = 2.0 / n;  // one pixel in the [-1, 1] square
  const rgba navy{15, 28, 46, 1}, gold{232, 200, 124, 1}, light{246, 232, 196, 1};
  // The tiles fill less of an icon that has its own background.
  const double scale = withBackground ? 0.62 : 0.92;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double u = (x + 0.5) * unit - 1, v = (y + 0.5) * unit - 1;  // v grows downwards
      rgba c{0, 0, 0, 0};
      double clip = 0;
      if (withBackground) {
        clip = roundedBox(u, v, 0.96, 0.96, 0.3);
        c = over({navy.r, navy.g, navy.b, cover(clip, unit)}, c);
      }
      for (int tile = 0; tile < 4; ++tile) {
        const double cx = (tile % 2 == 0 ? -0.5 : 0.5) * scale;
        const double cy = (tile / 2 == 0 ? -0.5 : 0.5) * scale;
        const double d = roundedBox(u - cx, v - cy, 0.4 * scale, 0.4 * scale, 0.14 * scale);
        // The first tile, the Messenger, stands out.
        const rgba& colour = tile == 0 ? light : gold;
        double a = cover(d, unit);
        if (withBackground) a *= cover(clip, unit);
        c = over({colour.r, colour.g, colour.b, a}, c);
      }
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(n - 1 - y) * n + x) * 4;
      p[0] = static_cast<std::uint8_t>(std::lround(c.b));
      p[1] = static_cast<std::uint8_t>(std::lround(c.g));
      p[2] = static_cast<std::uint8_t>(std::lround(c.r));
      p[3] = static_cast<std::uint8_t>(std::lround(c.a * 255));
    }
  }
  return px;
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// An icon image: BITMAPINFOHEADER (height doubled for the mask), the pixels, an all-zero mask
// (the alpha channel decides).
std::vector<std::uint8_t> iconImage(int n, bool withBackground) {
  std::vector<std::uint8_t> out;
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(n));
  put32(out, static_cast<std::uint32_t>(2 * n));
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  const std::size_t maskRow = static_cast<std::size_t>((n + 31) / 32) * 4;
  put32(out, static_cast<std::uint32_t>(n * n * 4 + maskRow * n));
  for (int i = 0; i < 4; ++i) put32(out, 0);
  auto px = draw(n, withBackground);
  out.insert(out.end(), px.begin(), px.end());
  out.insert(out.end(), maskRow * n, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc == 3 ? argv[1] : "";
  if (kind != "program" && kind != "emblem") {
    std::fprintf(stderr, "usage: make_icon program|emblem OUT.ico\n");
    return 2;
  }
  const bool program = kind == "program";
  const std::vector<int> sizes = program ? std::vector<int>{16, 20, 24, 32, 40, 48, 64, 256}
                                         : std::vector<int>{50, 63, 75, 88, 100};
  std::vector<std::vector<std::uint8_t>> images;
  for (int n : sizes) images.push_back(iconImage(n, program));

  std::vector<std::uint8_t> file;
  put16(file, 0);
  put16(file, 1);  // icon
  put16(file, static_cast<unsigned>(sizes.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const int n = sizes[i];
    file.push_back(static_cast<std::uint8_t>(n >= 256 ? 0 : n));
    file.push_back(static_cast<std::uint8_t>(n >= 256 ? 0 : n));
    file.push_back(0);  // no palette
    file.push_back(0);
    put16(file, 1);   // planes
    put16(file, 32);  // bits
    put32(file, static_cast<std::uint32_t>(images[i].size()));
    put32(file, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) file.insert(file.end(), img.begin(), img.end());

  FILE* f = std::fopen(argv[2], "wb");
  if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "make_icon: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
