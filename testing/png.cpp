#include "testing/png.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>

namespace qvtest {

namespace {

std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put32(base::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(base::Bytes& out, const char* type, const base::Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32(out.data() + start, out.size() - start));
}

// A zlib stream of stored (uncompressed) deflate blocks: no compression library needed.
base::Bytes zlibStored(const base::Bytes& raw) {
  base::Bytes z{0x78, 0x01};
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    at += n;
  } while (at < raw.size());
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, b << 16 | a);
  return z;
}

}  // namespace

base::Status writePNG(const std::filesystem::path& path, const remotedesk::Frame& f) {
  base::Bytes header;
  put32(header, static_cast<std::uint32_t>(f.W));
  put32(header, static_cast<std::uint32_t>(f.H));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace

  base::Bytes raw;
  raw.reserve(static_cast<std::size_t>(f.H) * (1 + 3 * static_cast<std::size_t>(f.W)));
  for (int y = 0; y < f.H; ++y) {
    raw.push_back(0);  // no row filter
    const std::uint8_t* p = f.Pix.data() + static_cast<std::size_t>(y) * f.Stride;
    for (int x = 0; x < f.W; ++x, p += 4) raw.insert(raw.end(), {p[2], p[1], p[0]});
  }

  base::Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlibStored(raw));
  chunk(png, "IEND", {});

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  out.close();
  if (!out) return base::fail("cannot write " + path.string());
  return {};
}

std::filesystem::path screenshotPath(std::string_view name) {
  std::filesystem::path dir(QV_SCREENSHOT_DIR);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir / std::string(name);
}

}  // namespace qvtest
