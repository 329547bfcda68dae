#include "remotedesk/address.hpp"

#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace remotedesk {

namespace {

constexpr std::size_t maxNameChars = 48;

bool dropFromName(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == base::kReplacementChar;
}

}  // namespace

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

base::Result<std::string> newAddress() {
  auto n = base::randomUniform(900'000'000);
  if (!n) return base::fail(n.error());
  return std::to_string(*n + 100'000'000);
}

base::Result<std::string> newID() {
  auto b = base::randomBytes(8);
  if (!b) return base::fail(b.error());
  return base::hexEncode(*b);
}

std::string itoa(std::int64_t v) {
  return std::to_string(v);
}

std::string digitsOnly(std::string_view s) {
  // ASCII bytes never occur inside a multi-byte UTF-8 sequence, so a byte scan reads the text
  // as UTF-8 would.
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

bool isAddress(std::string_view s) {
  if (s.size() != 9 || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsAddress(std::string_view s) {
  return isAddress(digitsOnly(s));
}

std::string fmtAddress(std::string_view address) {
  if (!isAddress(address)) return std::string(address);
  std::string out(address.substr(0, 3));
  out += ' ';
  out += address.substr(3, 3);
  out += ' ';
  out += address.substr(6, 3);
  return out;
}

std::string cleanName(std::string_view s) {
  std::vector<char32_t> kept;
  for (std::size_t pos = 0; pos < s.size() && kept.size() < maxNameChars;) {
    char32_t c = base::decodeRune(s, pos);
    if (!dropFromName(c)) kept.push_back(c);
  }
  std::size_t begin = 0, end = kept.size();
  while (begin < end && isSpace(kept[begin])) ++begin;
  while (end > begin && isSpace(kept[end - 1])) --end;
  if (begin == end) return "?";
  std::string out;
  for (std::size_t i = begin; i < end; ++i) base::appendUTF8(out, kept[i]);
  return out;
}

std::string truncUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // The longest valid prefix of the first n bytes ends after the last whole, valid character
  // before the first invalid or cut-off one.
  std::string_view head = s.substr(0, n);
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t next = pos;
    char32_t c = base::decodeRune(head, next);
    if (c == base::kReplacementChar && next == pos + 1) break;
    pos = next;
  }
  return std::string(head.substr(0, pos));
}

std::string clipText(std::string_view s) {
  return truncUTF8(s, maxClipBytes);
}

}  // namespace remotedesk
