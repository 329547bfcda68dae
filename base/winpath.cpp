/*
 * Judges and normalises Windows path texts by their characters alone, without asking the file
 * system. Both public functions first measure the volume prefix and then treat what follows it as
 * elements between separators.
 */
#include "base/winpath.hpp"

#include <vector>

namespace base {
namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // "\\server\share": two separators, a server name, a separator and a share name.
  if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]) &&
      p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() && !isSeparator(p[n])) ++n;
    // A share name needs at least one character, so "\\srv\" falls through and has no volume.
    if (n + 1 < p.size() && !isSeparator(p[n + 1])) {
      ++n;
      while (n < p.size() && !isSeparator(p[n])) ++n;
      return n;
    }
  }
  return 0;
}

}  // namespace

bool isAbsWindowsPath(std::string_view p) {
  std::size_t vol = volumeLength(p);
  if (vol == 0) return false;
  if (vol > 2) return true;  // a share
  return p.size() > vol && isSeparator(p[vol]);
}

std::string cleanWindowsPath(std::string_view p) {
  std::size_t vol = volumeLength(p);
  std::string out(p.substr(0, vol));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = p.substr(vol);
  bool rooted = !rest.empty() && isSeparator(rest[0]);
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    auto sep = rest.find_first_of("\\/");
    std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real element can be taken back. "a\..\..\b" becomes "..\b", while "\..\b" becomes
      // "\b" because nothing lies above a root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  // "a\.." ends up here; "C:" does not, since its volume is already in the text.
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace base
