// The site's link protocols and the start-with-Windows entry as registry data of the current
// user: which schemes a build registers, the values each one is made of (in the order they are
// written), and the Run value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace messenger {

// One REG_SZ value below HKEY_CURRENT_USER; an empty name is the key's default value.
struct registryValue {
  std::string key;
  std::string name;
  std::string text;
  friend bool operator==(const registryValue&, const registryValue&) = default;
};

// The schemes a build of `version` registers, in order: the versioned scheme, the update scheme
// (not in a staging build), the browser scheme and the messenger scheme.
std::vector<std::string> siteSchemes(std::string_view version, bool staging);

// The values of one scheme for the program at `programPath`, in the order they are written: the
// open command, the key's default value, "URL Protocol".
std::vector<registryValue> protocolValues(std::string_view programPath, std::string_view scheme);

inline constexpr std::string_view runKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The Run value's name: "Qavira Desktop Suite Messenger" in the suite build, else "Qavira Desktop".
std::string_view runValueName(bool suite);
// "\"<programPath>\" --background".
std::string runCommand(std::string_view programPath);

}  // namespace messenger
