/*
 * Decides whether a media request belongs to the conference origin that the current top page
 * registered. Navigation events come first: a start clears everything, and a matching successful
 * completion records the document. Only that document can then register an origin, and requests
 * are compared with it in one normalized spelling.
 */
#include "messenger/conference_media.hpp"

#include <charconv>

#include "base/net.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "messenger/launch.hpp"

namespace messenger {
namespace {

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Eight groups of one to four hex digits separated by ":", where one "::" may stand for a run of
// zero groups and the last two groups may be written as a dotted IPv4 address.
bool ipv6Literal(std::string_view s) {
  int groups = 0;
  bool gap = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s.starts_with(":")) {
    return false;
  }
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && hexDigit(s[j]) && j - i < 5) ++j;
    if (j < s.size() && s[j] == '.') {
      if (!base::parseIPv4(s.substr(i))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    // The scan stops at five digits, enough to see that a group is too long.
    if (j == i || j - i > 4) return false;
    ++groups;
    if (j == s.size()) {
      i = j;
      break;
    }
    if (s[j] != ':') return false;
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (gap) return false;
      gap = true;
      i = j + 2;
      if (i == s.size()) break;
    } else {
      i = j + 1;
      if (i == s.size()) return false;
    }
  }
  // A gap must stand for at least one group, so at most seven may be written beside it.
  return gap ? groups < 8 : groups == 8;
}

bool ipLiteral(std::string_view host) {
  return base::parseIPv4(host).has_value() || ipv6Literal(host);
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

// Gives an empty string for every refusal, so callers must not take two empty results for a match.
std::string conferenceOrigin(std::string_view address) {
  auto u = base::parseURL(address);
  if (!u || u->scheme != "https" || !u->opaque.empty() || u->user) return {};
  const std::string_view hostPart = u->host;
  if (hostPart.find_first_of("%\\") != std::string_view::npos || hostPart.ends_with(":")) return {};
  std::string host = base::asciiLower(u->hostname());
  if (host.empty()) return {};
  if (!ipLiteral(host)) {
    for (const char c : host) {
      if (!hostChar(c)) return {};
    }
  }
  // Only an IPv6 literal can still hold a colon here, and it needs its brackets back.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = "https://" + host;
  const std::string port = u->port();
  if (!port.empty()) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) return {};
    // 443 is the default of https and is dropped, and leading zeros vanish: "08443" becomes 8443.
    // Equal origins thus compare equal as strings.
    if (n != 443) out += ":" + std::to_string(n);
  }
  return out;
}

void conferenceMedia::startNavigation(std::uint64_t id, bool idValid) {
  *this = {};
  navigation = id;
  // Without a valid id no completion could be matched, so none is awaited.
  loading = idValid;
}

void conferenceMedia::completeNavigation(std::uint64_t id, bool idValid, bool success,
                                         std::string_view address) {
  // A late completion of an earlier navigation has another id and changes nothing.
  if (!loading || !idValid || id != navigation) return;
  loading = false;
  if (success && communicationsRequest(address)) document = std::string(address);
}

void conferenceMedia::sourceChanged(std::string_view address) {
  // An address change within a recorded document drops the origin, so the page has to register
  // again.
  if (loading || document.empty() || document == address) return;
  document.clear();
  origin.clear();
  if (communicationsRequest(address)) document = std::string(address);
}

bool conferenceMedia::registerOrigin(std::string_view source, std::string_view top,
                                     std::string_view o) {
  if (document.empty() || document != source || source != top || !communicationsRequest(source)) {
    return false;
  }
  // An empty origin withdraws the registration.
  if (o.empty()) {
    origin.clear();
    return true;
  }
  // Accepts only text already in normalized form; a path or a capital letter in the host is
  // refused.
  if (conferenceOrigin(o) != o) return false;
  origin = std::string(o);
  return true;
}

bool conferenceMedia::allows(std::string_view top, std::string_view request) const {
  // The check for an empty origin matters: a refused request also normalizes to an empty string
  // and would otherwise match.
  return !origin.empty() && !document.empty() && document == top &&
         conferenceOrigin(request) == origin;
}

}  // namespace messenger
