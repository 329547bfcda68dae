// Nine-digit addresses, fallback identities, the peer record, and the text filters applied to
// names and clipboard text that come from another computer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace remotedesk {

// Largest clipboard text a session carries, in bytes.
inline constexpr std::size_t maxClipBytes = 1 << 20;

// A reachable computer, found on the local network or through the relay.
struct Peer {
  std::string ID;                  // its address, or a fallback identity
  std::string Name;                // its user's display name, after cleanName
  std::string Computer;            // its computer name, after cleanName
  std::string Addr;                // "ip:port" ("[ipv6]:port") on the LAN, or "relay:" + ID
  bool Busy = false;               // a session is running or being asked for
  base::Clock::time_point seen{};  // when it was last heard (LAN peers)
};

// A fresh address: nine digits, 100000000 to 999999999, uniformly from the secure random source.
base::Result<std::string> newAddress();
// A fallback identity: 16 lower-case hexadecimal characters from 8 secure random bytes.
base::Result<std::string> newID();

std::string itoa(std::int64_t v);

// The ASCII digits of s, in order; everything else is dropped.
std::string digitsOnly(std::string_view s);
// Exactly nine ASCII digits, the first not "0".
bool isAddress(std::string_view s);
// isAddress of the digits of s, whatever separators people typed.
bool IsAddress(std::string_view s);
// "832 033 172" for "832033172"; anything that is not an address is returned unchanged.
std::string fmtAddress(std::string_view address);

// Unicode white space (the White_Space property).
bool isSpace(char32_t c);

// A display name safe to show: invalid UTF-8, control characters and the bidirectional
// embedding, override and isolate controls dropped; at most 48 characters; trimmed; never empty.
std::string cleanName(std::string_view s);

// s itself if it has at most n bytes, else its longest valid UTF-8 prefix of at most n bytes.
std::string truncUTF8(std::string_view s, std::size_t n);
// truncUTF8 to the session's clipboard limit.
std::string clipText(std::string_view s);

}  // namespace remotedesk
