#include <unistd.h>

#include <array>

#include "net_options.hpp"

namespace qvremote {

std::string computerName() {
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return buf.data();
}

}  // namespace qvremote
