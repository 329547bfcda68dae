// File transfer messages: the viewer's announcement of a file (host side) and the host's answer
// (viewer side); and the file name a host makes of any announced name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "remotedesk/files.hpp"

namespace {

// Nothing that leaves the folder, hides the file or is refused by Windows. At most 150 bytes,
// and the "_" put in front of a device name.
void checkSafeName(std::string_view name) {
  if (name.empty() || name.size() > 151 || !base::validUTF8(name)) std::abort();
  if (name.front() == '.' || name.front() == ' ') std::abort();
  for (char32_t c : base::decodeUTF8(name)) {
    if (c < 0x20 || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos ||
        c == base::kReplacementChar || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = base::asText(base::ByteView(data, size));
  if (auto b = remotedesk::parseFileBegin(in)) {
    auto again = remotedesk::parseFileBegin(remotedesk::encodeFileBegin(*b));
    if (!again || again->ID != b->ID || again->Name != b->Name || again->Size != b->Size) {
      std::abort();
    }
    checkSafeName(remotedesk::SafeFileName(b->Name));
  }
  if (auto a = remotedesk::parseFileAck(in)) {
    auto again = remotedesk::parseFileAck(remotedesk::encodeFileAck(*a));
    if (!again || again->ID != a->ID || again->Name != a->Name || again->OK != a->OK ||
        again->Msg != a->Msg) {
      std::abort();
    }
  }
  checkSafeName(remotedesk::SafeFileName(in));
  return 0;
}
