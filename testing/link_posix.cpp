#include <system_error>

#include "testing/releases.hpp"

namespace qvtest {

bool makeFileLink(const std::filesystem::path& at, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_symlink(to, at, ec);
  return !ec;
}

bool makeFolderLink(const std::filesystem::path& at, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(to, at, ec);
  return !ec;
}

}  // namespace qvtest
