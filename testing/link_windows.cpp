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

}  // namespace qvtest
