// The suite's release manifest from the site, decoded strictly and verified; each input is also
// tried re-signed.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "launcher/update.hpp"
#include "release_signing.hpp"

namespace {

void check(std::string_view manifest) {
  auto r = launcher::decodeSuiteRelease(manifest, fuzzsign::publicKey());
  if (!r) return;
  if (r->Size < 1 || r->Size > launcher::suiteMaxSize) std::abort();
  (void)launcher::newerSuiteVersion(r->Version);
  (void)launcher::suiteSetupURL("https://academy.example", r->Version);
  // A verified release is one the site could serve again as it is.
  auto again =
      launcher::decodeSuiteRelease(launcher::encodeSuiteRelease(*r), fuzzsign::publicKey());
  if (!again || again->Version != r->Version || again->SHA256 != r->SHA256 ||
      again->Size != r->Size || again->Signature != r->Signature) {
    std::abort();
  }
}

// The manifest with its signature, in any letter case, replaced by ours over what it says.
std::optional<std::string> resigned(std::string_view text) {
  auto doc = base::decodeOne(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  constexpr auto ci = base::Case::Ignore;
  launcher::suiteRelease r;
  r.Version = base::getString(*doc, "version", ci);
  r.SHA256 = base::getString(*doc, "sha256", ci);
  r.Size = base::getInt(*doc, "size", ci);
  fuzzsign::resign(*doc, launcher::suiteReleaseMessage(r));
  return base::encode(*doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = base::asText(base::ByteView(data, size));
  check(in);
  if (auto signedText = resigned(in)) check(*signedText);
  return 0;
}
