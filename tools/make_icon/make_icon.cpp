// Draws the suite's icons and writes them as Windows .ico files, 32-bit with alpha. Built and run
// on the build machine by the Windows build:  make_icon DESIGN OUT.ico
//   support    a dark rounded square with a gold ring and the ring's tail (a "Q")
//   messenger  a dark rounded square with a gold speech bubble holding three dark dots
//   launcher   a dark rounded square holding four gold tiles, one for each app the launcher opens
//   emblem     the launcher's four tiles alone, for its window's dark background (sizes for 50
//              pixels at 100 % to 200 % scaling)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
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

double segment(double x, double y, double ax, double ay, double bx, double by) {
  const double px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  const double t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - t * dx, py - t * dy);
}

// The distance to a triangle's inside (negative) or outside.
double triangle(double x, double y, double ax, double ay, double bx, double by, double cx,
                double cy) {
  auto edge = [&](double px, double py, double qx, double qy) {
    const double ex = qx - px, ey = qy - py, len = std::hypot(ex, ey);
    return ((y - py) * ex - (x - px) * ey) / len;  // positive on the left of p→q
  };
  return std::max({edge(ax, ay, bx, by), edge(bx, by, cx, cy), edge(cx, cy, ax, ay)});
}

rgba over(rgba top, rgba under) {
  const double a = top.a + under.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](double t, double u) { return (t * top.a + u * under.a * (1 - top.a)) / a; };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), a};
}

// A design gives the colour at (u, v) of the [-1, 1] square, v growing downwards; `unit` is one
// pixel there and `n` the image's size.
using design = rgba (*)(double u, double v, double unit, int n);

rgba support(double u, double v, double unit, int) {
  const rgba bg{14, 18, 31, 1}, gold{232, 208, 136, 1};
  const double box = roundedBox(u, v, 0.96, 0.96, 0.28);
  rgba c = over({bg.r, bg.g, bg.b, cover(box, unit)}, {0, 0, 0, 0});
  const double ring = std::abs(std::hypot(u + 0.04, v + 0.04) - 0.5) - 0.13;
  const double tail = segment(u, v, 0.2, 0.2, 0.58, 0.58) - 0.13;
  return over({gold.r, gold.g, gold.b, cover(std::min(ring, tail), unit) * cover(box, unit)}, c);
}

rgba messenger(double u, double v, double unit, int n) {
  const rgba bg{14, 18, 31, 1}, gold{232, 208, 136, 1};
  const double box = roundedBox(u, v, 0.96, 0.96, 0.28);
  rgba c = over({bg.r, bg.g, bg.b, cover(box, unit)}, {0, 0, 0, 0});
  const double body = roundedBox(u, v + 0.1, 0.66, 0.46, 0.22);
  const double tail = triangle(u, v, -0.34, 0.2, -0.5, 0.7, 0.02, 0.3);
  c = over({gold.r, gold.g, gold.b, cover(std::min(body, tail), unit) * cover(box, unit)}, c);
  double dots = 1;
  for (double dx : {-0.3, 0.0, 0.3}) dots = std::min(dots, std::hypot(u - dx, v + 0.1) - 0.09);
  if (n >= 32) c = over({bg.r, bg.g, bg.b, cover(dots, unit) * cover(body, unit)}, c);
  return c;
}

rgba tiles(double u, double v, double unit, bool withBackground) {
  const rgba navy{15, 28, 46, 1}, gold{232, 200, 124, 1}, light{246, 232, 196, 1};
  // The tiles fill less of an icon that has its own background.
  const double scale = withBackground ? 0.62 : 0.92;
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
  return c;
}

rgba launcher(double u, double v, double unit, int) {
  return tiles(u, v, unit, true);
}
rgba emblem(double u, double v, double unit, int) {
  return tiles(u, v, unit, false);
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// An icon image: BITMAPINFOHEADER (height doubled for the mask), the pixels bottom-up in BGRA,
// an all-zero mask (the alpha channel decides).
std::vector<std::uint8_t> iconImage(design d, int n) {
  std::vector<std::uint8_t> out;
  const std::size_t maskRow = static_cast<std::size_t>((n + 31) / 32) * 4;
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(n));
  put32(out, static_cast<std::uint32_t>(2 * n));
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(n * n * 4 + maskRow * n));
  for (int i = 0; i < 4; ++i) put32(out, 0);
  const double unit = 2.0 / n;
  for (int y = n - 1; y >= 0; --y) {
    for (int x = 0; x < n; ++x) {
      const rgba c = d((x + 0.5) * unit - 1, (y + 0.5) * unit - 1, unit, n);
      for (double channel : {c.b, c.g, c.r, c.a * 255}) {
        out.push_back(static_cast<std::uint8_t>(std::lround(channel)));
      }
    }
  }
  out.insert(out.end(), maskRow * n, 0);
  return out;
}

std::vector<std::uint8_t> iconFile(design d, const std::vector<int>& sizes) {
  std::vector<std::vector<std::uint8_t>> images;
  for (int n : sizes) images.push_back(iconImage(d, n));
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
  return file;
}

struct named {
  std::string_view name;
  design draw;
  std::vector<int> sizes;
};

}  // namespace

int main(int argc, char** argv) {
  const named designs[] = {
      {"support", support, {16, 24, 32, 48, 64, 256}},
      {"messenger", messenger, {256, 128, 64, 48, 32, 16}},
      {"launcher", launcher, {16, 20, 24, 32, 40, 48, 64, 256}},
      {"emblem", emblem, {50, 63, 75, 88, 100}},
  };
  const named* chosen = nullptr;
  for (const named& d : designs) {
    if (argc == 3 && argv[1] == d.name) chosen = &d;
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "usage: make_icon support|messenger|launcher|emblem OUT.ico\n");
    return 2;
  }
  const auto file = iconFile(chosen->draw, chosen->sizes);
  FILE* f = std::fopen(argv[2], "wb");
  if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size() ||
      std::fclose(f) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
