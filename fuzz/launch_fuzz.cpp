// What reaches the Messenger from outside: its command line (a link from the browser), the copy
// data a second copy forwards, and its settings file. Checks that what is accepted is whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "messenger/desktop_settings.hpp"
#include "messenger/handover.hpp"
#include "messenger/launch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Arguments separated by zero bytes.
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\0', start);
    args.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (auto s = messenger::parseDesktopStartup(args, "1.6.1")) {
    if (s->fromSite && !s->launch.valid()) std::abort();
    if (s->background && (s->fromSite || s->resumeUpdate)) std::abort();
  }
  if (auto r = messenger::parseSiteLaunch(text, "1.6.1")) {
    if (!r->valid()) std::abort();
    const std::string again =
        r->hasHandoff() ? messenger::browserLink(*r) : messenger::releaseLink(*r, "1.6.1");
    if (messenger::parseSiteLaunch(again, "1.6.1") != r) std::abort();
  }
  if (auto r =
          messenger::readBrowserHandoffMessage(messenger::handoffCopyDataId, data, size, "1.6.1")) {
    if (!r->hasHandoff() || messenger::browserLink(*r) != text) std::abort();
  }
  if (auto r = messenger::communicationsRequest(text)) {
    if (!r->valid() || r->hasHandoff()) std::abort();
  }
  (void)messenger::firstPartyDesktopURL(text);
  const messenger::desktopSettings s = messenger::decodeDesktopSettings(text);
  if (messenger::decodeDesktopSettings(messenger::encodeDesktopSettings(s)) != s) std::abort();
  return 0;
}
