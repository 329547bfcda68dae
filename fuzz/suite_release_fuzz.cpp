// The suite's release manifest from the site, decoded strictly and verified. Bytes from the
// fuzzer never carry a valid signature, so each input is also tried signed with the fuzzer's
// own key, which takes it past the signature to the rules behind it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "desktop-suite/update.hpp"

namespace {

const base::Ed25519KeyPair& signingKey() {
  static const base::Ed25519KeyPair k = [] {
    auto r = base::ed25519Generate();
    if (!r) std::abort();
    return *r;
  }();
  return k;
}

base::ByteView publicKey() {
  return base::ByteView(signingKey().publicKey.data(), signingKey().publicKey.size());
}

void check(std::string_view manifest) {
  auto r = launcher::decodeSuiteRelease(manifest, publicKey());
  if (!r) return;
  if (r->Size < 1 || r->Size > launcher::suiteMaxSize) std::abort();
  (void)launcher::newerSuiteVersion(r->Version);
  (void)launcher::suiteSetupURL("https://academy.example", r->Version);
  // A verified release is one the site could serve again as it is.
  auto again = launcher::decodeSuiteRelease(launcher::encodeSuiteRelease(*r), publicKey());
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
  std::vector<std::string> replaced;
  for (const auto& [k, v] : doc->items()) {
    if (base::equalFoldASCII(k, "signature")) replaced.push_back(k);
  }
  for (const auto& k : replaced) doc->erase(k);
  auto sig =
      base::ed25519Sign(signingKey().privatePem, base::asBytes(launcher::suiteReleaseMessage(r)));
  if (!sig) std::abort();
  (*doc)["signature"] = base::base64Encode(base::ByteView(sig->data(), sig->size()));
  return base::encode(*doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = base::asText(base::ByteView(data, size));
  check(in);
  if (auto signedText = resigned(in)) check(*signedText);
  return 0;
}
