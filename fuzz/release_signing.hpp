// Release manifests from the fuzzer never carry a valid signature; targets also try each input
// signed with the fuzzer's own key, which takes it past the signature to the rules behind it.
// The key is made once and held as an OpenSSL key: reading a PEM key for every signature cost
// more than everything else a target does for an input.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace fuzzsign {

struct Key {
  EVP_PKEY* pkey = nullptr;  // lives as long as the process
  std::array<std::uint8_t, 32> publicKey{};
};

inline const Key& key() {
  static const Key k = [] {
    Key made;
    made.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::size_t len = made.publicKey.size();
    if (made.pkey == nullptr ||
        EVP_PKEY_get_raw_public_key(made.pkey, made.publicKey.data(), &len) != 1 ||
        len != made.publicKey.size()) {
      std::abort();
    }
    return made;
  }();
  return k;
}

inline base::ByteView publicKey() {
  return base::ByteView(key().publicKey.data(), key().publicKey.size());
}

// A plain Ed25519 signature of message, in standard Base64.
inline std::string sign(const std::string& message) {
  std::array<std::uint8_t, 64> sig;
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key().pkey) == 1 &&
      EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1 &&
      len == sig.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();
  return base::base64Encode(base::ByteView(sig.data(), sig.size()));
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
  doc["signature"] = sign(message);
}

}  // namespace fuzzsign
