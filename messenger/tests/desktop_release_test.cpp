#include <gtest/gtest.h>
#include <build_settings.hpp>

#include "base/json.hpp"
#include "messenger/desktop_release.hpp"
#include "messenger/tests/release_fixture.hpp"

namespace messenger {
namespace {

using namespace std::chrono_literals;
using testing::ReleaseSiteTest;
using testing::signRelease;

const std::string kExe = "MZ this stands in for the Messenger executable";

TEST(DesktopVersion, SyntaxAndNumericOrder) {
  for (const char* v : {"1.6.1", "0.0.0", "1.6.10", "999999999.0.1"}) {
    EXPECT_TRUE(validDesktopVersion(v)) << v;
  }
  for (const char* v : {"01.6.2", "1.6", "1.6.2.0", "1.6.2 ", " 1.6.2", "v1.6.2", "1.6.", "1..2",
                        "1234567890.0.0", "-1.0.0", "+1.0.0", "1.6.2\n", "1.6.x", ""}) {
    EXPECT_FALSE(validDesktopVersion(v)) << "'" << v << "'";
  }
  const struct {
    const char *a, *b;
    int want;
  } order[] = {{"1.6.10", "1.6.9", 1},  {"1.6.9", "1.6.10", -1}, {"1.6.1", "1.6.1", 0},
               {"2.0.0", "1.99.99", 1}, {"1.7.0", "1.6.99", 1},  {"0.0.1", "0.1.0", -1}};
  for (const auto& c : order) {
    EXPECT_EQ(compareDesktopVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(DesktopVersion, OnlyAnErrorFreeReadOfAHigherVersionIsNewer) {
  auto release = [](std::string v) {
    desktopRelease r;
    r.Version = std::move(v);
    return base::Result<desktopRelease>(r);
  };
  for (const char* v : {"1.6.2", "1.7.0", "2.0.0", "1.6.10"}) {
    EXPECT_TRUE(isNewerVerifiedDesktopRelease(release(v), "1.6.1")) << v;
  }
  for (const char* v : {"1.6.1", "1.6.0", "0.9.9", "01.7.0", "1.7"}) {
    EXPECT_FALSE(isNewerVerifiedDesktopRelease(release(v), "1.6.1")) << v;
  }
  EXPECT_FALSE(
      isNewerVerifiedDesktopRelease(base::fail("desktop release version is invalid"), "1.6.1"));
}

TEST(DesktopReleaseKey, DecodesStrictlyToThirtyTwoBytes) {
  const std::string good = base::base64Encode(base::Bytes(32, 0x5a));
  auto key = releaseVerificationKey(good);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, base::Bytes(32, 0x5a));
  std::string spareBits = good;
  spareBits[42] = 'b';  // the last character's two spare bits set
  const std::string bad[] = {good.substr(0, 43),
                             good + "=",
                             spareBits,
                             base::base64Encode(base::Bytes(33, 1)),
                             base::base64Encode(base::Bytes(31, 1)),
                             base::base64Encode(base::Bytes(32, 0xfb), base::Base64::URL),
                             good.substr(0, 20) + "\n" + good.substr(20),
                             ""};
  for (const auto& text : bad) {
    auto k = releaseVerificationKey(text);
    ASSERT_FALSE(k) << text;
    EXPECT_EQ(k.error().text(), "desktop release verification key is invalid");
  }
  EXPECT_TRUE(releaseVerificationKey()) << "the built-in key is well-formed";
}

TEST(DesktopReleaseSignature, SignedMessageLayout) {
  desktopRelease r;
  r.Version = "1.6.2";
  r.SHA256 = std::string(64, 'a');
  r.Size = 1234;
  r.WindowsExe = "not signed";
  EXPECT_EQ(desktopReleaseMessage(r),
            "Qavira Desktop Windows x64 release v1\n1.6.2\n" + std::string(64, 'a') + "\n1234\n");
}

class VerifyDesktopRelease : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(pem_, key_) = qvtest::newSigningKey(); }
  desktopRelease sign(const std::string& version, const std::string& exe) const {
    return signRelease(pem_, kOrigin, version, exe);
  }
  base::Status verify(const desktopRelease& r) const {
    return verifyDesktopRelease(r, kOrigin, key_);
  }

  static constexpr const char* kOrigin = "https://academy.example";
  std::string pem_;
  base::Bytes key_;
};

TEST_F(VerifyDesktopRelease, RulesInOrderWithTheirTexts) {
  const std::string kVersion = "desktop release version is invalid";
  const std::string kDownload = "desktop release does not identify the expected download";
  const std::string kHash = "desktop release SHA-256 is invalid";
  const std::string kSize = "desktop release byte size is outside the allowed range";
  const std::string kSig = "desktop release signature could not be verified";
  const std::string assets = std::string(kOrigin) + std::string(desktopAssetsPath);

  struct Case {
    const char* name;
    std::function<void(desktopRelease&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"as signed", [](desktopRelease&) {}, ""},
      {"two components", [](desktopRelease& r) { r.Version = "1.6"; }, kVersion},
      {"leading zero, also a wrong address", [](desktopRelease& r) { r.Version = "01.6.2"; },
       kVersion},
      {"other host",
       [](desktopRelease& r) {
         r.WindowsExe = "https://evil.example" + std::string(desktopAssetsPath) +
                        desktopReleaseFileName(r.Version);
       },
       kDownload},
      {"http", [](desktopRelease& r) { r.WindowsExe.replace(0, 5, "http"); }, kDownload},
      {"query string", [](desktopRelease& r) { r.WindowsExe += "?x=1"; }, kDownload},
      {"other path",
       [&](desktopRelease& r) {
         r.WindowsExe = std::string(kOrigin) + "/downloads/" + desktopReleaseFileName(r.Version);
       },
       kDownload},
      {"other version in the file name",
       [&](desktopRelease& r) { r.WindowsExe = assets + desktopReleaseFileName("1.6.3"); },
       kDownload},
      {"upper-case hash",
       [](desktopRelease& r) {
         for (auto& c : r.SHA256) c = static_cast<char>(std::toupper(c));
       },
       kHash},
      {"63 digits", [](desktopRelease& r) { r.SHA256.pop_back(); }, kHash},
      {"65 digits", [](desktopRelease& r) { r.SHA256 += "0"; }, kHash},
      {"not hex", [](desktopRelease& r) { r.SHA256[0] = 'g'; }, kHash},
      {"size 0", [](desktopRelease& r) { r.Size = 0; }, kSize},
      {"negative size", [](desktopRelease& r) { r.Size = -5; }, kSize},
      {"size 134217729", [](desktopRelease& r) { r.Size = 134217729; }, kSize},
      {"size changed", [](desktopRelease& r) { ++r.Size; }, kSig},
      {"no padding", [](desktopRelease& r) { r.Signature.resize(r.Signature.size() - 2); }, kSig},
      {"line break",
       [](desktopRelease& r) {
         r.Signature = r.Signature.substr(0, 40) + "\n" + r.Signature.substr(40);
       },
       kSig},
      {"trailing space", [](desktopRelease& r) { r.Signature += " "; }, kSig},
      {"empty", [](desktopRelease& r) { r.Signature.clear(); }, kSig},
      {"one bit off",
       [](desktopRelease& r) {
         auto sig = *base::base64Decode(r.Signature);
         sig[10] ^= 1;
         r.Signature = base::base64Encode(sig);
       },
       kSig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktopRelease r = sign("1.6.2", kExe);
    c.change(r);
    auto s = verify(r);
    qvtest::expectOutcome(s, c.want);
  }
}

TEST_F(VerifyDesktopRelease, SizeBoundsAndSignatureForms) {
  // The largest size passes when it is what was signed.
  desktopRelease largest = sign("1.6.2", kExe);
  largest.Size = 134217728;
  largest.Signature = qvtest::signatureText(pem_, desktopReleaseMessage(largest));
  EXPECT_TRUE(verify(largest));

  // A signature in the URL-safe alphabet: find one that has a character where the two differ.
  desktopRelease r;
  for (int n = 1; n < 200; ++n) {
    r = sign("1.6.2", kExe + std::string(n, '.'));
    if (r.Signature.find_first_of("+/") != std::string::npos) break;
  }
  ASSERT_NE(r.Signature.find_first_of("+/"), std::string::npos);
  auto urlSafe = r;
  urlSafe.Signature = base::base64Encode(*base::base64Decode(r.Signature), base::Base64::URL);
  EXPECT_TRUE(verify(r));
  EXPECT_FALSE(verify(urlSafe));

  // Another key, or a key of the wrong length.
  auto other = base::ed25519Generate();
  ASSERT_TRUE(other);
  EXPECT_FALSE(verifyDesktopRelease(r, kOrigin, base::ByteView(other->publicKey)));
  EXPECT_FALSE(verifyDesktopRelease(r, kOrigin, base::ByteView(key_).first(31)));
}

class DesktopManifest : public ReleaseSiteTest {
 protected:
  base::Result<desktopRelease> read(base::Deadline deadline = base::after(10s)) const {
    return readDesktopRelease(deadline, client(), manifestURL(), origin(), key_);
  }
  // The manifest of a valid release, as JSON text.
  std::string manifest() const { return encodeDesktopRelease(sign("1.6.2", kExe)); }
};

TEST_F(DesktopManifest, ReadsAVerifiedManifestAsAsked) {
  serveManifest(manifest());
  auto r = read();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "1.6.2");
  EXPECT_EQ(r->Size, std::int64_t(kExe.size()));
  auto seen = site_->last(desktopManifestPath);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->headers.get("Accept"), "application/json");
  EXPECT_EQ(seen->headers.get("Accept-Encoding"), "identity");

  // The same through the entry point with settings of its own.
  DesktopReleaseSource source{origin(), base::base64Encode(key_),
                              site_->clientOptions(siteTransport())};
  auto latest = readLatestDesktopRelease(base::after(10s), source);
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->SHA256, r->SHA256);
  source.keyText = "not a key";
  latest = readLatestDesktopRelease(base::after(10s), source);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().text(), "desktop release verification key is invalid");
}

TEST_F(DesktopManifest, SizeLimitOnBytesAndOnDeclaredLength) {
  const std::string kTooLarge = "desktop release manifest exceeds its size limit";
  std::string exact = manifest();
  exact.resize(desktopManifestLimit, ' ');  // white space after the object is allowed
  std::string over = exact + " ";

  struct Case {
    const char* name;
    testsite::Answer answer;
    std::string want;
  };
  auto chunked = [](std::string body) {
    auto a = testsite::ok(std::move(body), "application/json");
    a.chunked = true;
    return a;
  };
  // Declares one byte over the limit but sends only a small valid manifest: refused on the
  // declaration, before the body is read (reading it would end in a cut-short transfer).
  auto declared = testsite::ok(manifest(), "application/json");
  declared.declaredLength = desktopManifestLimit + 1;
  const Case cases[] = {
      {"16384 bytes", testsite::ok(exact, "application/json"), ""},
      {"16384 bytes chunked", chunked(exact), ""},
      {"16385 bytes", testsite::ok(over, "application/json"), kTooLarge},
      {"16385 bytes chunked", chunked(over), kTooLarge},
      {"declares 16385", declared, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveManifest(c.answer);
    auto r = read();
    qvtest::expectOutcome(r, c.want);
  }
}

TEST_F(DesktopManifest, StrictDecoding) {
  const desktopRelease good = sign("1.6.2", kExe);
  const std::string valid = encodeDesktopRelease(good);
  const std::string kInvalid = "invalid desktop release manifest: ...";
  const std::string kTrailing = "unexpected data after desktop release manifest";
  auto fields = [&](const std::string& sizeJSON, const std::string& extra = "") {
    return "{\"version\":\"1.6.2\",\"windowsExe\":\"" + good.WindowsExe + "\",\"sha256\":\"" +
           good.SHA256 + "\",\"size\":" + sizeJSON + ",\"signature\":\"" + good.Signature + "\"" +
           extra + "}";
  };
  auto withoutBrace = valid.substr(0, valid.size() - 1);
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // empty: valid; a text ending in "..." is a prefix
  };
  const Case cases[] = {
      {"trailing white space", valid + " \r\n\t\n", ""},
      {"keys in other cases",
       "{\"VERSION\":\"1.6.2\",\"WindowsEXE\":\"" + good.WindowsExe + "\",\"Sha256\":\"" +
           good.SHA256 + "\",\"SIZE\":" + std::to_string(good.Size) + ",\"Signature\":\"" +
           good.Signature + "\"}",
       ""},
      {"repeated key, last one good",
       withoutBrace + ",\"Version\":\"9.9.9\",\"version\":\"1.6.2\"}", ""},
      {"repeated key, last one bad", withoutBrace + ",\"version\":\"1.6.3\"}",
       "desktop release does not identify the expected download"},
      {"null signature", withoutBrace + ",\"signature\":null}",
       "desktop release signature could not be verified"},
      {"extra key", withoutBrace + ",\"channel\":\"beta\"}", kInvalid},
      {"size as text", fields("\"" + std::to_string(good.Size) + "\""), kInvalid},
      {"size with a fraction", fields(std::to_string(good.Size) + ".0"), kInvalid},
      {"size with an exponent", fields("1e2"), kInvalid},
      {"version as number", "{\"version\":1}", kInvalid},
      {"an array", "[" + valid + "]", kInvalid},
      {"cut short", valid.substr(0, 30), kInvalid},
      {"empty", "", kInvalid},
      {"two objects", valid + valid, kTrailing},
      {"two objects with a line between", valid + "\n{}", kTrailing},
      {"garbage after", valid + " x", kTrailing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveManifest(c.body);
    auto r = read();
    qvtest::expectOutcome(r, c.want);
    if (!r && c.want.ends_with("...")) {
      EXPECT_NE(r.error().cause(), nullptr) << "the decoder's error stays reachable";
    }
  }
  serveManifest("{\"version\": }");
  auto syntax = read();
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().is(base::errJSONSyntax)) << syntax.error().text();
}

TEST_F(DesktopManifest, StatusRedirectsAndEncodings) {
  const std::string target = "/elsewhere";
  site_->set(target, testsite::ok(manifest(), "application/json"));
  struct Case {
    const char* name;
    testsite::Answer answer;
    std::string want;
  };
  auto encoded = [&](std::string encoding) {
    auto a = testsite::ok(manifest(), "application/json");
    a.headers.set("Content-Encoding", std::move(encoding));
    return a;
  };
  auto status = [&](int code) {
    auto a = testsite::ok(manifest(), "application/json");
    a.status = code;
    return a;
  };
  const Case cases[] = {
      {"301", testsite::redirect(301, origin() + target),
       "desktop release server returned HTTP 301"},
      {"302", testsite::redirect(302, target), "desktop release server returned HTTP 302"},
      {"307", testsite::redirect(307, target), "desktop release server returned HTTP 307"},
      {"308", testsite::redirect(308, target), "desktop release server returned HTTP 308"},
      {"404", status(404), "desktop release server returned HTTP 404"},
      {"203 with a valid body", status(203), "desktop release server returned HTTP 203"},
      {"gzip", encoded("gzip"), "desktop release server returned an unexpected content encoding"},
      {"Identity", encoded("Identity"),
       "desktop release server returned an unexpected content encoding"},
      {"identity", encoded("identity"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveManifest(c.answer);
    auto r = read();
    qvtest::expectOutcome(r, c.want);
  }
  EXPECT_EQ(site_->hits(target), 0) << "a redirect is never followed";
}

TEST_F(DesktopManifest, RefusesHTTPAndCredentialsBeforeConnecting) {
  serveManifest(manifest());
  const std::string path(desktopManifestPath);
  const std::string kRefused = "desktop release request requires HTTPS without credentials";
  for (std::string address :
       {"http://academy.example" + path, "https://user@academy.example" + path,
        "https://user:secret@academy.example" + path, "https://:secret@academy.example" + path,
        "ftp://academy.example" + path}) {
    SCOPED_TRACE(address);
    auto r = readDesktopRelease(base::after(10s), client(), address, origin(), key_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kRefused);
  }
  auto malformed =
      readDesktopRelease(base::after(10s), client(), "https://academy.example:x/", origin(), key_);
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().text(), kRefused);
  EXPECT_EQ(site_->hits(path), 0);
}

TEST_F(DesktopManifest, ASilentServerCannotHoldTheReadPastItsDeadline) {
  auto silent = testsite::ok(manifest(), "application/json");
  silent.delay = 30s;
  serveManifest(silent);
  auto start = base::Clock::now();
  auto r = read(base::after(500ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isTimeout(r.error())) << r.error().text();
  EXPECT_LT(base::Clock::now() - start, 20s) << "ended by the deadline, not by the server";

  // A body that stops after its first bytes is bounded the same way.
  auto stalled = testsite::ok(manifest(), "application/json");
  stalled.stall = 30s;
  stalled.stallAfter = 10;
  serveManifest(stalled);
  r = read(base::after(500ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isTimeout(r.error())) << r.error().text();
}

}  // namespace
}  // namespace messenger
