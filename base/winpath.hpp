// Windows path texts, by the Windows rules on every system: "C:" or "\\server\share" is the
// volume, and "/" and "\" both separate.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A path with a volume and a root: "C:\x" or "\\server\share\x"; not "C:x" or "\x".
bool isAbsWindowsPath(std::string_view p);

// The shortest equivalent path: one separator "\", no "." elements, ".." resolved where it can
// be, no trailing separator ("." for nothing).
std::string cleanWindowsPath(std::string_view p);

}  // namespace base
