/*
 * Turns a buffer of 4-byte pixels into a complete PNG held in a string. The rows are first
 * rewritten as unfiltered RGB lines, then wrapped in a zlib stream of stored blocks, which becomes
 * the one IDAT chunk between IHDR and IEND. Chunk lengths and checksums are big-endian, while the
 * lengths inside the stored blocks are little-endian, as deflate wants.
 */
#include "png.hpp"

#include <array>

namespace qvwin {

namespace {

std::uint32_t crc32(const std::string& data, std::size_t from) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < data.size(); ++i) {
    c = table[(c ^ static_cast<std::uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void chunk(std::string& out, const char* type, const std::string& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  // Taken after the length is written, because the CRC covers the type and the body but not the
  // length.
  const std::size_t start = out.size();
  out.append(type, 4);
  out.append(body);
  put32(out, crc32(out, start));
}

}  // namespace

std::string encodePNG(int w, int h, const std::vector<std::uint8_t>& bgrx) {
  // The filtered rows: a filter byte 0, then red, green, blue of each pixel.
  std::string raw;
  raw.reserve(static_cast<std::size_t>(h) * (1 + 3 * static_cast<std::size_t>(w)));
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    const std::uint8_t* p = bgrx.data() + static_cast<std::size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x, p += 4) {
      raw.push_back(static_cast<char>(p[2]));
      raw.push_back(static_cast<char>(p[1]));
      raw.push_back(static_cast<char>(p[0]));
    }
  }
  // zlib stream of stored blocks, with its Adler-32 check.
  std::string z = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (char c : raw) {
    a = (a + static_cast<std::uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  std::size_t pos = 0;
  // Runs at least once, so an empty picture still gets its final block, of length 0. With 70000
  // raw bytes the first block holds 65535 and the last 4465.
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    const bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  put32(z, (b << 16) | a);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(w));
  put32(ihdr, static_cast<std::uint32_t>(h));
  // The explicit 5 is needed: the literal holds zero bytes, and a plain C string would end at the
  // first.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace qvwin
