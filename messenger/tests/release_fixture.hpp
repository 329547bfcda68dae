// A test site with a release key of the test's own, and signed releases for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "messenger/desktop_release.hpp"
#include "testing/releases.hpp"
#include "tools/testsite/testsite.hpp"

namespace messenger::testing {

// The release's fields filled in and signed with `privatePem`.
inline desktopRelease signRelease(const std::string& privatePem, const std::string& origin,
                                  const std::string& version, const std::string& exe) {
  desktopRelease r;
  r.Version = version;
  r.WindowsExe = desktopDownloadURL(origin, version);
  r.SHA256 = base::hexEncode(base::ByteView(base::sha256(exe)));
  r.Size = static_cast<std::int64_t>(exe.size());
  r.Signature = qvtest::signatureText(privatePem, desktopReleaseMessage(r));
  return r;
}

class ReleaseSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(keyPem_, key_) = qvtest::newSigningKey();
    auto site = testsite::Site::start();
    ASSERT_TRUE(site) << site.error().text();
    site_ = std::move(*site);
  }

  std::string origin() const { return site_->origin(); }
  std::string manifestURL() const { return origin() + std::string(desktopManifestPath); }
  base::Client client(base::ClientOptions o = siteTransport()) const {
    return base::Client(site_->clientOptions(std::move(o)));
  }
  desktopRelease sign(const std::string& version, const std::string& exe) const {
    return signRelease(keyPem_, origin(), version, exe);
  }
  void serveManifest(testsite::Answer a) { site_->set(std::string(desktopManifestPath), a); }
  void serveManifest(const std::string& body) {
    serveManifest(testsite::ok(body, "application/json"));
  }

  std::string keyPem_;
  base::Bytes key_;
  std::unique_ptr<testsite::Site> site_;
};

}  // namespace messenger::testing
