// Test support shared by the Messenger's and the launcher's release tests: whole files, signing
// keys and signatures, symbolic links made with the system's own call, and checking an outcome
// against an expected error text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace qvtest {

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A release signing key of the test's own: the private key (PKCS#8 PEM) and the public key's
// 32 bytes.
inline std::pair<std::string, base::Bytes> newSigningKey() {
  auto pair = base::ed25519Generate();
  EXPECT_TRUE(pair) << pair.error().text();
  if (!pair) return {};
  return {pair->privatePem, base::Bytes(pair->publicKey.begin(), pair->publicKey.end())};
}

// The signature of `message` by the private key `pem`, in standard Base64.
inline std::string signatureText(const std::string& pem, std::string_view message) {
  auto sig = base::ed25519Sign(pem, base::asBytes(message));
  EXPECT_TRUE(sig) << sig.error().text();
  return sig ? base::base64Encode(base::ByteView(*sig)) : std::string();
}

// Makes `at` a symbolic link to the file `to`; false where the system does not allow it.
bool makeFileLink(const std::filesystem::path& at, const std::filesystem::path& to);
// Makes `at` a symbolic link to the folder `to`; false where the system does not allow it.
bool makeFolderLink(const std::filesystem::path& at, const std::filesystem::path& to);

// Checks a base::Status or base::Result: success when `want` is empty, else a failure whose text
// is `want`, or begins with it when it ends in "...".
template <typename R>
void expectOutcome(const R& r, std::string_view want) {
  if (want.empty()) {
    EXPECT_TRUE(r) << r.error().text();
    return;
  }
  ASSERT_FALSE(r);
  if (want.ends_with("...")) {
    want.remove_suffix(3);
    EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
  } else {
    EXPECT_EQ(r.error().text(), want);
  }
}

}  // namespace qvtest
