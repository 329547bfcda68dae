/*
 * Makes symbolic links through the standard library, reporting a refusal as false, not an
 * exception.
 */
#include <system_error>

#include "cmd/qavira-desktop/tests/support/testing.hpp"

namespace releases::testing {

bool makeFileLink(const std::filesystem::path& at, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_symlink(to, at, ec);
  return !ec;
}

}  // namespace releases::testing
