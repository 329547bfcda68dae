// Draws the Qavira Messenger icon and writes it as a Windows .ico file: a dark rounded square
// with a gold speech bubble holding three dark dots, at 256, 128, 64, 48, 32 and 16 pixels,
// 32-bit with alpha. Built and run on the build machine by the Windows build: make_icon OUT.ico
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

// The distance to a triangle's inside (negative) or outside, for the bubble's tail.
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

// One image, rows bottom-up as an icon's bitmap wants them, 4 bytes a pixel (BGRA).
std::vector<std::uint8_t> draw(int n) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(n) * n * 4);
  const double unit = 2.0 / n;  // one pixel in the [-1, 1] square
  const rgba bg{14, 18, 31, 1}, gold{232, 208, 136, 1};
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double u = (x + 0.5) * unit - 1, v = (y + 0.5) * unit - 1;  // v grows downwards
      rgba c{0, 0, 0, 0};
      const double box = roundedBox(u, v, 0.96, 0.96, 0.28);
      c = over({bg.r, bg.g, bg.b, cover(box, unit)}, c);
      const double body = roundedBox(u, v + 0.1, 0.66, 0.46, 0.22);
      const double tail = triangle(u, v, -0.34, 0.2, -0.5, 0.7, 0.02, 0.3);
      const double bubble = std::min(body, tail);
      c = over({gold.r, gold.g, gold.b, cover(bubble, unit) * cover(box, unit)}, c);
      double dots = 1;
      for (double dx : {-0.3, 0.0, 0.3}) dots = std::min(dots, std::hypot(u - dx, v + 0.1) - 0.09);
      if (n >= 32) c = over({bg.r, bg.g, bg.b, cover(dots, unit) * cover(body, unit)}, c);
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
  const int sizes[] = {256, 128, 64, 48, 32, 16};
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
