#include "base/net.hpp"

#include <charconv>

namespace base {
namespace {

Error addrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view addr) {
  HostPort hp;
  std::string_view port;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return fail(addrError(addr, "missing ']'"));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return fail(addrError(addr, "missing port"));
    }
    hp.host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail(addrError(addr, "missing port"));
    if (addr.substr(0, colon).find(':') != std::string_view::npos) {
      return fail(addrError(addr, "too many colons (an IPv6 host needs brackets)"));
    }
    hp.host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (hp.host.find_first_of("[]") != std::string::npos) {
    return fail(addrError(addr, "unexpected bracket"));
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535) {
    return fail(addrError(addr, "invalid port"));
  }
  hp.port = static_cast<std::uint16_t>(value);
  return hp;
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

std::string IPv4::str() const {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::optional<IPv4> parseIPv4(std::string_view s) {
  IPv4 ip;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    auto len = static_cast<std::size_t>(end - s.data());
    if (ec != std::errc() || len > 3 || v > 255 || (len > 1 && s.front() == '0')) {
      return std::nullopt;
    }
    ip.b[i] = static_cast<std::uint8_t>(v);
    s.remove_prefix(len);
  }
  if (!s.empty()) return std::nullopt;
  return ip;
}

IPv4 directedBroadcast(IPv4 addr, IPv4 mask) {
  IPv4 out;
  for (std::size_t i = 0; i < 4; ++i) {
    out.b[i] = static_cast<std::uint8_t>(addr.b[i] | static_cast<std::uint8_t>(~mask.b[i]));
  }
  return out;
}

}  // namespace base
