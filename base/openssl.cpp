/*
 * Turns certificate and private key text into OpenSSL objects held by owner types. Both loaders
 * test the text with isPem(): PEM is read through a memory BIO, anything else is decoded as DER
 * straight from the text. When nothing could be read, they fail with an opensslError().
 */
#include "base/openssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/crypto.hpp"

namespace base::ossl {
namespace {

// Private keys here are never encrypted: refuse to prompt for a passphrase.
int noPassphrase(char*, int, int, void*) {
  // A negative length tells OpenSSL that there is no passphrase, so an encrypted key fails to
  // load.
  return -1;
}

bool isPem(std::string_view text) {
  return text.find("-----BEGIN") != std::string_view::npos;
}

}  // namespace

BioPtr memReader(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Result<std::vector<X509Ptr>> loadCertificates(std::string_view text) {
  std::vector<X509Ptr> certs;
  if (isPem(text)) {
    BioPtr bio = memReader(text);
    while (bio) {
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
      if (!cert) break;
      certs.push_back(std::move(cert));
    }
    ERR_clear_error();  // the end of the text reads as "no start line"
  } else {
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(text.size())));
    // Decoding moves p past the certificate, so this refuses DER with extra bytes after it.
    if (cert && p == reinterpret_cast<const unsigned char*>(text.data() + text.size())) {
      certs.push_back(std::move(cert));
    }
  }
  if (certs.empty()) return fail(opensslError("reading certificate"));
  return certs;
}

Result<PkeyPtr> loadPrivateKey(std::string_view text) {
  PkeyPtr key;
  if (isPem(text)) {
    BioPtr bio = memReader(text);
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  } else {
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(text.size())));
  }
  if (!key) return fail(opensslError("reading private key"));
  return key;
}

}  // namespace base::ossl
