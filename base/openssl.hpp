// OpenSSL owner types and key and certificate loading, shared by base's crypto, TLS and HTTP code.
// Internal to base: other folders use the functions of crypto.hpp, tls.hpp and http.hpp.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace base::ossl {

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

using BioPtr = Owned<BIO, BIO_free_all>;
using BnPtr = Owned<BIGNUM, BN_free>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owned<X509, X509_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using SslCtxPtr = Owned<SSL_CTX, SSL_CTX_free>;
using SslPtr = Owned<SSL, SSL_free>;

// A read-only memory BIO over text, which must outlive it.
BioPtr memReader(std::string_view text);

// One or more certificates: PEM (any number, in order) or one DER certificate. Fails with
// opensslError("reading certificate") when there is none.
Result<std::vector<X509Ptr>> loadCertificates(std::string_view text);

// An unencrypted private key, PEM or DER. Fails with opensslError("reading private key").
Result<PkeyPtr> loadPrivateKey(std::string_view text);

}  // namespace base::ossl
