// Draws the Qavira Support icon and writes it as a Windows .ico file: a dark rounded square with
// a gold ring and the ring's tail (a "Q"), at 16, 24, 32, 48, 64 and 256 pixels, 32-bit with
// alpha. Built and run on the build machine by the Windows build: make_icon OUT.ico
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

double roundedBox(double x, double y, double half, double radius) {
  const double qx = std::abs(x) - (half - radius), qy = std::abs(y) - (half - radius);
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::hypot(ox, oy) + std::min(std::max(qx, qy), 0.0) - radius;
}

double segment(double x, double y, double ax, double ay, double bx, double by) {
  const double px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  const double t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - t * dx, py - t * dy);
}

rgba over(rgba top, rgba under) {
  const double a = top.a + under.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](double t, double u) { return (t * top.a + u * under.a * (1 - top.a)) / a; };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), a};
}

// One image, rows bottom-up as an icon's bitmap wants them, 4 bytes a pixel (BGRA).
std::vector<std::uint8_t> draw(int n) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(n) * n * 4);
  const double unit = 2.0 / n;  // one pixel in the [-1, 1] square
  const rgba bg{14, 18, 31, 1}, gold{232, 208, 136, 1};
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double u = (x + 0.5) * unit - 1, v = (y + 0.5) * unit - 1;  // v grows downwards
      rgba c{0, 0, 0, 0};
      const double box = roundedBox(u, v, 0.96, 0.28);
      c = over({bg.r, bg.g, bg.b, cover(box, unit)}, c);
      const double ring = std::abs(std::hypot(u + 0.04, v + 0.04) - 0.5) - 0.13;
      const double tail = segment(u, v, 0.2, 0.2, 0.58, 0.58) - 0.13;
      const double q = std::min(ring, tail);
      c = over({gold.r, gold.g, gold.b, cover(q, unit) * cover(box, unit)}, c);
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(n - 1 - y) * n + x) * 4;
      p[0] = static_cast<std::uint8_t>(std::lround(c.b));
      p[1] = static_cast<std::uint8_t>(std::lround(c.g));
      p[2] = static_cast<std::uint8_t>(std::lround(c.r));
      p[3] = static_cast<std::uint8_t>(std::lround(c.a * 255));
    }
  }
  return px;
}

void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon OUT.ico\n");
    return 2;
  }
  const int sizes[] = {16, 24, 32, 48, 64, 256};
  std::vector<std::string> images;
  for (int n : sizes) {
    std::string img;
    put32(img, 40);  // BITMAPINFOHEADER
    put32(img, static_cast<std::uint32_t>(n));
    put32(img, static_cast<std::uint32_t>(2 * n));  // colour rows and mask rows
    put16(img, 1);
    put16(img, 32);
    for (int i = 0; i < 6; ++i) put32(img, 0);
    const auto px = draw(n);
    img.append(reinterpret_cast<const char*>(px.data()), px.size());
    const int maskRow = ((n + 31) / 32) * 4;  // all zero: the alpha channel decides
    img.append(static_cast<std::size_t>(maskRow) * n, '\0');
    images.push_back(std::move(img));
  }
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, static_cast<unsigned>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int n = sizes[i];
    ico.push_back(static_cast<char>(n >= 256 ? 0 : n));
    ico.push_back(static_cast<char>(n >= 256 ? 0 : n));
    ico.push_back(0);
    ico.push_back(0);
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, static_cast<std::uint32_t>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) ico += img;
  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(ico.data(), 1, ico.size(), f) != ico.size() ||
      std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
