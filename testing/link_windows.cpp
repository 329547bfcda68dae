#include <windows.h>

#include "testing/releases.hpp"

namespace qvtest {

// libstdc++ has no symbolic links on Windows; the system call does (unprivileged where
// developer mode allows it). Wine reports success without making a link, so the link is
// looked for afterwards.
bool makeFileLink(const std::filesystem::path& at, const std::filesystem::path& to) {
  constexpr DWORD kAllowUnprivileged = 0x2;
  if (!CreateSymbolicLinkW(at.c_str(), to.c_str(), kAllowUnprivileged)) return false;
  return GetFileAttributesW(at.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool makeFolderLink(const std::filesystem::path& at, const std::filesystem::path& to) {
  // Wine knows no unprivileged flag; Windows without developer mode needs it.
  constexpr DWORD kAllowUnprivileged = 0x2;
  if (!CreateSymbolicLinkW(at.c_str(), to.c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | kAllowUnprivileged) &&
      !CreateSymbolicLinkW(at.c_str(), to.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    return false;
  }
  DWORD attributes = GetFileAttributesW(at.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace qvtest
