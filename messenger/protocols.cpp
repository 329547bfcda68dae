#include "messenger/protocols.hpp"

#include "messenger/launch.hpp"

namespace messenger {

std::vector<std::string> siteSchemes(std::string_view version, bool staging) {
  std::vector<std::string> s{versionedScheme(version)};
  if (!staging) s.emplace_back("qavira-desktop-update");
  s.emplace_back("qavira-desktop-browser");
  s.emplace_back(messengerScheme);
  return s;
}

std::vector<registryValue> protocolValues(std::string_view programPath, std::string_view scheme) {
  // Appended piece by piece: GCC 12 at -O3 warns of `"..." + std::string(...)` as an overlap.
  std::string key = "Software\\Classes\\";
  key += scheme;
  std::string command = "\"";
  command += programPath;
  command += "\" --open-from-site \"%1\"";
  return {{key + "\\shell\\open\\command", "", command},
          {key, "", "URL:Qavira Desktop"},
          {key, "URL Protocol", ""}};
}

std::string_view runValueName(bool suite) {
  return suite ? "Qavira Desktop Suite Messenger" : "Qavira Desktop";
}

std::string runCommand(std::string_view programPath) {
  std::string command = "\"";
  command += programPath;
  command += "\" --background";
  return command;
}

}  // namespace messenger
