// The conference media rule: a call embedded in the communications page may ask the user for
// camera and microphone, but only from the one frame origin that page registered, and only while
// that page is the top document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace messenger {

// The canonical origin "https://host[:port]" of an address (lower-case host, port 443 dropped,
// IPv6 in brackets, no path); empty when the address is not an acceptable https origin.
std::string conferenceOrigin(std::string_view address);

struct conferenceMedia {
  std::string document;  // the communications page shown once its navigation completed
  std::string origin;    // the registered frame origin; empty when none
  std::uint64_t navigation = 0;
  bool loading = false;

  void startNavigation(std::uint64_t id, bool idValid);
  void completeNavigation(std::uint64_t id, bool idValid, bool success, std::string_view address);
  void sourceChanged(std::string_view address);
  // Registers `origin` for the page `source` when it is the completed communications page and
  // still the top document `top`; false when ignored.
  bool registerOrigin(std::string_view source, std::string_view top, std::string_view origin);
  // May a frame at `request` ask the user, with `top` the current top document?
  bool allows(std::string_view top, std::string_view request) const;
  friend bool operator==(const conferenceMedia&, const conferenceMedia&) = default;
};

}  // namespace messenger
