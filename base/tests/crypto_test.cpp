#include "base/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <set>

#include "base/text.hpp"

namespace base {
namespace {

Bytes unhex(std::string_view h) {
  auto b = hexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

std::string hex(const Digest& d) {
  return hexEncode(ByteView(d));
}

TEST(Sha256, KnownVectorsOneShotAndStreaming) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  Sha256 h;
  for (const Case& c : cases) {
    EXPECT_EQ(hex(sha256(c.input)), c.digest);
    // Uneven pieces, across block boundaries; final() leaves h ready for the next message.
    std::string_view rest = c.input;
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      std::size_t n = std::min(piece, rest.size());
      h.update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(hex(h.final()), c.digest) << "streaming, input of " << c.input.size() << " bytes";
  }
}

TEST(Random, BytesAreFreshEachTime) {
  auto empty = randomBytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(Random, UniformStaysInRangeAndCoversIt) {
  EXPECT_FALSE(randomUniform(0)) << "an empty range has no member";
  for (int i = 0; i < 100; ++i) EXPECT_EQ(randomUniform(1).value(), 0u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t v = randomUniform(6).value();
    ASSERT_LT(v, 6u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 6u);
}

TEST(Random, UniformHasNoModuloBias) {
  // For n = 2/3 of 2^64, r % n of a plain 64-bit r lands below 2^64 - n two times in three;
  // an unbiased draw lands there half of the time.
  const std::uint64_t n = 0xAAAAAAAAAAAAAAAAull;
  const std::uint64_t low = 0 - n;
  const int draws = 4000;
  int below = 0;
  for (int i = 0; i < draws; ++i) {
    std::uint64_t v = randomUniform(n).value();
    ASSERT_LT(v, n);
    below += v < low;
  }
  double share = static_cast<double>(below) / draws;
  EXPECT_GT(share, 0.45);
  EXPECT_LT(share, 0.55);
}

// RFC 8032, section 7.1, test 1.
const char* kRfcSecret = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519, VerifiesTheRfcVectorAndRejectsAnyChange) {
  Bytes pub = unhex(kRfcPublic), sig = unhex(kRfcSignature), msg;
  EXPECT_TRUE(ed25519Verify(pub, msg, sig));

  for (std::size_t bit : {0u, 100u, 511u}) {
    Bytes bad = sig;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ed25519Verify(pub, msg, bad)) << "signature bit " << bit;
  }
  Bytes badPub = pub;
  badPub[5] ^= 0x10;
  EXPECT_FALSE(ed25519Verify(badPub, msg, sig));
  EXPECT_FALSE(ed25519Verify(pub, asBytes("x"), sig)) << "another message";
  EXPECT_FALSE(ed25519Verify(ByteView(pub).first(31), msg, sig));
  EXPECT_FALSE(ed25519Verify(pub, msg, ByteView(sig).first(63)));
  Bytes longSig = sig;
  longSig.push_back(0);
  EXPECT_FALSE(ed25519Verify(pub, msg, longSig));
}

TEST(Ed25519, SignsLikeTheRfcWithAPkcs8Key) {
  // PKCS#8 wrapping of the RFC's 32-byte private key.
  Bytes der = unhex("302e020100300506032b657004220420");
  Bytes seed = unhex(kRfcSecret);
  der.insert(der.end(), seed.begin(), seed.end());
  std::string pem = "-----BEGIN PRIVATE KEY-----\n" + base64Encode(ByteView(der)) +
                    "\n-----END PRIVATE KEY-----\n";
  auto sig = ed25519Sign(pem, {});
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_EQ(hexEncode(ByteView(*sig)), kRfcSignature);
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto a = ed25519Generate(), b = ed25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicKey, b->publicKey);
  EXPECT_NE(a->privatePem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  auto msg = asBytes("Qavira Desktop Windows x64 release v1\n1.6.2\n");
  auto sig = ed25519Sign(a->privatePem, msg);
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_TRUE(ed25519Verify(a->publicKey, msg, *sig));
  EXPECT_FALSE(ed25519Verify(b->publicKey, msg, *sig));
}

TEST(Ed25519, SigningRejectsKeysThatAreNotEd25519) {
  EXPECT_FALSE(ed25519Sign("not a key", {}));
  auto ec = makeSelfSignedCert();
  ASSERT_TRUE(ec);
  auto r = ed25519Sign(ec->keyPem, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the private key is not an Ed25519 key");
}

// OpenSSL's own view of a certificate, to check what makeSelfSignedCert produced.
struct Parsed {
  explicit Parsed(const Bytes& der) {
    const unsigned char* p = der.data();
    cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }
  ~Parsed() { X509_free(cert); }
  // Seconds from `t` to the certificate time `field`.
  long secondsFrom(std::time_t t, const ASN1_TIME* field) const {
    ASN1_TIME* ref = ASN1_TIME_set(nullptr, t);
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, ref, field);
    ASN1_TIME_free(ref);
    return days * 86400L + secs;
  }
  X509* cert;
};

TEST(SelfSignedCert, P256KeyNoNamesAndTheAskedValidity) {
  SelfSignedOptions opt;
  opt.lifetime = std::chrono::hours(30 * 24);
  std::time_t now = std::time(nullptr);
  auto id = makeSelfSignedCert(opt);
  ASSERT_TRUE(id) << id.error().text();
  Parsed c(id->certDer);
  ASSERT_NE(c.cert, nullptr);

  EVP_PKEY* key = X509_get0_pubkey(c.cert);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");

  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(c.cert)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(c.cert)), 0);
  EXPECT_EQ(X509_get_ext_by_NID(c.cert, NID_subject_alt_name, -1), -1) << "no names";

  EXPECT_NEAR(c.secondsFrom(now, X509_get0_notBefore(c.cert)), -3600, 5);
  EXPECT_NEAR(c.secondsFrom(now, X509_get0_notAfter(c.cert)), 30 * 86400, 5);

  // Self-signed with SHA-256; the key PEM is the certificate's key; the PEM is the same cert.
  EXPECT_EQ(X509_verify(c.cert, key), 1);
  EXPECT_EQ(X509_get_signature_nid(c.cert), NID_ecdsa_with_SHA256);
  BIO* bio = BIO_new_mem_buf(id->keyPem.data(), static_cast<int>(id->keyPem.size()));
  EVP_PKEY* priv = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(X509_check_private_key(c.cert, priv), 1);
  EVP_PKEY_free(priv);
  bio = BIO_new_mem_buf(id->certPem.data(), static_cast<int>(id->certPem.size()));
  X509* fromPem = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(fromPem, nullptr);
  EXPECT_EQ(X509_cmp(fromPem, c.cert), 0);
  X509_free(fromPem);
}

TEST(SelfSignedCert, SerialNumbers) {
  SelfSignedOptions opt;
  // A serial of the form the host uses: nanoseconds since 1970, here with the top bit set in
  // its first byte to show that it stays positive.
  opt.serial = unhex("9a3b1c2d4e5f6071");
  auto given = makeSelfSignedCert(opt);
  ASSERT_TRUE(given) << given.error().text();
  Parsed g(given->certDer);
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(g.cert), nullptr);
  EXPECT_FALSE(BN_is_negative(bn));
  Bytes got(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, got.data());
  EXPECT_EQ(got, opt.serial);
  BN_free(bn);

  std::set<std::string> serials;
  for (int i = 0; i < 3; ++i) {
    auto id = makeSelfSignedCert();
    ASSERT_TRUE(id);
    Parsed c(id->certDer);
    BIGNUM* s = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.cert), nullptr);
    EXPECT_FALSE(BN_is_negative(s));
    EXPECT_FALSE(BN_is_zero(s));
    EXPECT_LE(BN_num_bits(s), 128);
    Bytes b(static_cast<std::size_t>(BN_num_bytes(s)));
    BN_bn2bin(s, b.data());
    serials.insert(hexEncode(b));
    BN_free(s);
  }
  EXPECT_EQ(serials.size(), 3u) << "random serials differ";
}

TEST(SelfSignedCert, DnsNamesGoIntoACriticalSubjectAltName) {
  SelfSignedOptions opt;
  opt.dnsNames = {"academy.test", "www.academy.test"};
  auto id = makeSelfSignedCert(opt);
  ASSERT_TRUE(id) << id.error().text();
  Parsed c(id->certDer);
  int critical = -1;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(c.cert, NID_subject_alt_name, &critical, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(critical, 1);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  EXPECT_EQ(X509_check_host(c.cert, "www.academy.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(c.cert, "academy.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(c.cert, "other.test", 0, 0, nullptr), 0);
  GENERAL_NAMES_free(names);
}

TEST(SelfSignedCert, RejectsBadOptions) {
  SelfSignedOptions longSerial, zeroSerial, emptyWindow;
  longSerial.serial = Bytes(21, 1);
  zeroSerial.serial = Bytes(3, 0);
  emptyWindow.lifetime = -std::chrono::hours(1);
  struct Case {
    const SelfSignedOptions& opt;
    const char* error;
  };
  const Case cases[] = {
      {longSerial, "certificate serial number is longer than 20 bytes"},
      {zeroSerial, "certificate serial number must be positive"},
      {emptyWindow, "certificate validity window is empty"},
  };
  for (const Case& c : cases) {
    auto r = makeSelfSignedCert(c.opt);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(CertSHA256, MatchesTheDigestOfTheDerEncoding) {
  // A fixture certificate and the output of `openssl x509 -outform der | sha256sum` for it.
  const std::string pem =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBeTCCAR+gAwIBAgIUfSVOTpiYJ/EEFbPD/majSv8peLwwCgYIKoZIzj0EAwIw\n"
      "EjEQMA4GA1UEAwwHZml4dHVyZTAeFw0yNjEyMTUwNzE4MjFaFw0zNjEyMTIwNzE4\n"
      "MjFaMBIxEDAOBgNVBAMMB2ZpeHR1cmUwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
      "AATMSSyzz4TUcTQpd81egtniiJ4UgKgD2VQe3nWfZX0UcWgD1dOYMdb2v94O51pP\n"
      "sHvac4WBX+NoPTgDijV9G+k4o1MwUTAdBgNVHQ4EFgQUYW4fxreLlR7p7sjazYwB\n"
      "rmtrcjYwHwYDVR0jBBgwFoAUYW4fxreLlR7p7sjazYwBrmtrcjYwDwYDVR0TAQH/\n"
      "BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiBZ9IQTt2S/azU2XQ/BctkWM3FliQSS\n"
      "YiHaPlLZG71ErgIhAJDBm4P0MhNlvLg3+rjrLRu3jUfF6jaBSyCZixmBtq/k\n"
      "-----END CERTIFICATE-----\n";
  std::string body;
  for (std::size_t pos = pem.find('\n') + 1; pos < pem.size();) {
    std::size_t end = pem.find('\n', pos);
    std::string line = pem.substr(pos, end - pos);
    if (line.rfind("-----", 0) == 0) break;
    body += line;
    pos = end + 1;
  }
  auto der = base64Decode(body);
  ASSERT_TRUE(der);
  EXPECT_EQ(hex(certSHA256(*der)),
            "1f5382b6939e2cddf691cc59a9094bac78e1fac54f4221310bbfaa0ca3c02fad");
}

}  // namespace
}  // namespace base
