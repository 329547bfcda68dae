#include "remotedesk/clip_text.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace remotedesk {

std::string clipBlockText(const void* block, std::size_t size) {
  const std::size_t n = std::min(size / 2, maxClipUnits);
  std::u16string units(n, u'\0');
  if (n > 0) std::memcpy(units.data(), block, 2 * n);  // the block need not be aligned
  units.resize(std::min(units.find(u'\0'), n));
  return base::fromUTF16(units);
}

std::u16string clipBlockUnits(std::string_view text) {
  return base::toUTF16(text.substr(0, text.find('\0')));
}

}  // namespace remotedesk
