#include "messenger/tray.hpp"

#include "base/text.hpp"

namespace messenger {

std::u16string cutUTF16(std::string_view text, std::size_t limit) {
  std::u16string out;
  for (std::size_t pos = 0; pos < text.size();) {
    if (out.size() >= limit) break;
    const char32_t c = base::decodeRune(text, pos);
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace messenger
