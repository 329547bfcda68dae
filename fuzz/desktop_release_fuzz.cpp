// The Messenger's release manifest from the site, decoded strictly and verified; each input is
// also tried re-signed, as it stands and with the download address it must name.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "messenger/desktop_release.hpp"
#include "release_signing.hpp"

namespace {

const std::string origin = "https://academy.example";

void check(std::string_view manifest) {
  auto r = messenger::parseDesktopRelease(manifest, origin, fuzzsign::publicKey());
  if (!r) return;
  if (!messenger::validDesktopVersion(r->Version) ||
      messenger::compareDesktopVersions(r->Version, r->Version) != 0) {
    std::abort();
  }
  (void)messenger::isNewerVerifiedDesktopRelease(r, "1.6.1");
  // A verified release is one the site could serve again as it is.
  auto again = messenger::parseDesktopRelease(messenger::encodeDesktopRelease(*r), origin,
                                              fuzzsign::publicKey());
  if (!again || again->Version != r->Version || again->WindowsExe != r->WindowsExe ||
      again->SHA256 != r->SHA256 || again->Size != r->Size || again->Signature != r->Signature) {
    std::abort();
  }
}

// The manifest with its signature, in any letter case, replaced by ours over what it says.
std::optional<std::string> resigned(std::string_view text, bool nameDownload) {
  auto doc = base::decodeOne(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  constexpr auto ci = base::Case::Ignore;
  messenger::desktopRelease r;
  r.Version = base::getString(*doc, "version", ci);
  r.SHA256 = base::getString(*doc, "sha256", ci);
  r.Size = base::getInt(*doc, "size", ci);
  if (nameDownload) {
    fuzzsign::eraseFolded(*doc, "windowsExe");
    (*doc)["windowsExe"] = messenger::desktopDownloadURL(origin, r.Version);
  }
  fuzzsign::resign(*doc, messenger::desktopReleaseMessage(r));
  return base::encode(*doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = base::asText(base::ByteView(data, size));
  check(in);
  for (bool nameDownload : {false, true}) {
    if (auto signedText = resigned(in, nameDownload)) check(*signedText);
  }
  return 0;
}
