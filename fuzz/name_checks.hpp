// What every display name from another computer must be once it went through cleanName.
#pragma once

#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "remotedesk/address.hpp"

namespace fuzzcheck {

inline void checkCleanName(std::string_view name) {
  if (name.empty() || name.size() > 48 * 4 || !base::validUTF8(name)) std::abort();
  std::u32string chars = base::decodeUTF8(name);
  if (chars.size() > 48) std::abort();
  if (remotedesk::isSpace(chars.front()) || remotedesk::isSpace(chars.back())) std::abort();
  for (char32_t c : chars) {
    if (c < 0x20 || c == 0x7F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
        c == base::kReplacementChar) {
      std::abort();
    }
  }
  if (remotedesk::cleanName(name) != name) std::abort();
}

}  // namespace fuzzcheck
