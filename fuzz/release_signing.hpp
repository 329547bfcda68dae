// Release manifests from the fuzzer never carry a valid signature; targets also try each input
// signed with the fuzzer's own key, which takes it past the signature to the rules behind it.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace fuzzsign {

inline const base::Ed25519KeyPair& key() {
  static const base::Ed25519KeyPair k = [] {
    auto r = base::ed25519Generate();
    if (!r) std::abort();
    return *r;
  }();
  return k;
}

inline base::ByteView publicKey() {
  return base::ByteView(key().publicKey.data(), key().publicKey.size());
}

// Removes every key of the object `doc` that is `name` in any letter case.
inline void eraseFolded(base::Json& doc, std::string_view name) {
  std::vector<std::string> found;
  for (const auto& [k, v] : doc.items()) {
    if (base::equalFoldASCII(k, name)) found.push_back(k);
  }
  for (const auto& k : found) doc.erase(k);
}

// Replaces the signature of the object `doc`, in any letter case, by ours over `message`.
inline void resign(base::Json& doc, const std::string& message) {
  eraseFolded(doc, "signature");
  auto sig = base::ed25519Sign(key().privatePem, base::asBytes(message));
  if (!sig) std::abort();
  doc["signature"] = base::base64Encode(base::ByteView(sig->data(), sig->size()));
}

}  // namespace fuzzsign
