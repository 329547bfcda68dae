#include "launcher/update.hpp"

#include <gtest/gtest.h>
#include <build_settings.hpp>

#include <filesystem>
#include <iostream>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "testing/releases.hpp"
#include "tools/testsite/testsite.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qvtest::readAll;
using qvtest::writeAll;

const std::string kInvalidFields = "invalid suite release version, hash or size";
const std::string kBadSignature = "suite release signature verification failed";
const std::string kDiffers = "suite setup differs from the signed manifest";

suiteRelease signSuite(const std::string& pem, const std::string& version,
                       const std::string& setup) {
  suiteRelease r;
  r.Version = version;
  r.SHA256 = base::hexEncode(base::ByteView(base::sha256(setup)));
  r.Size = static_cast<std::int64_t>(setup.size());
  r.Signature = qvtest::signatureText(pem, suiteReleaseMessage(r));
  return r;
}

bool launcherIs204() {
  return settings::launcherVersion == "2.0.4";
}

TEST(InstalledSuite, MatchesOnlyThisLauncherInTheInstallLocation) {
  if (!launcherIs204()) GTEST_SKIP() << "built as another version";
  const std::string local = R"(C:\Users\Ann\AppData\Local)";
  const std::string location = local + R"(\Programs\Qavira Desktop Suite)";
  const std::string exe = location + R"(\bin\Qavira-Desktop.exe)";
  const struct {
    const char* name;
    std::string exe, local, location, version;
    bool want;
  } cases[] = {
      {"as installed", exe, local, location, "2.0.4", true},
      {"location in another case, trailing separator", exe, local,
       R"(c:\users\ANN\appdata\local\PROGRAMS\qavira desktop suite\)", "2.0.4", true},
      {"forward slashes and dot elements",
       "C:/Users/Ann/AppData/Local/Programs/Qavira Desktop Suite/bin/../bin/./Qavira-Desktop.exe",
       local, location, "2.0.4", true},
      {"a share", R"(\\srv\home\Ann\Local\Programs\Qavira Desktop Suite\bin\Qavira-Desktop.exe)",
       R"(\\srv\home\Ann\Local)", R"(\\srv\home\Ann\Local\Programs\Qavira Desktop Suite)", "2.0.4",
       true},
      {"other version", exe, local, location, "2.0.5", false},
      {"version with a space", exe, local, location, "2.0.4 ", false},
      {"no version", exe, local, location, "", false},
      {"started from Downloads", R"(C:\Users\Ann\Downloads\Qavira-Desktop.exe)", local, location,
       "2.0.4", false},
      {"another file in bin", location + R"(\bin\Qavira-Desktop.exe.old)", local, location, "2.0.4",
       false},
      {"registered elsewhere", R"(D:\Suite\bin\Qavira-Desktop.exe)", local, R"(D:\Suite)", "2.0.4",
       false},
      {"relative local folder", exe, R"(AppData\Local)", location, "2.0.4", false},
      {"drive-relative location", exe, local,
       R"(C:Users\Ann\AppData\Local\Programs\Qavira Desktop Suite)", "2.0.4", false},
      {"relative executable", R"(bin\Qavira-Desktop.exe)", local, location, "2.0.4", false},
      {"dot-dot out of the location", location + R"(\..\bin\Qavira-Desktop.exe)", local, location,
       "2.0.4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesInstalledSuite(c.exe, c.local, c.location, c.version, base::equalFoldASCII),
              c.want)
        << c.name;
  }
}

// A profile folder outside ASCII, registered in another case: the comparison is the system's.
TEST(InstalledSuite, PathsComparedByTheGivenRule) {
  const std::string local = R"(C:\Users\Анна\AppData\Local)";
  const std::string exe = local + R"(\Programs\Qavira Desktop Suite\bin\Qavira-Desktop.exe)";
  const std::string registered = R"(C:\Users\АННА\AppData\Local\Programs\Qavira Desktop Suite)";
  EXPECT_FALSE(matchesInstalledSuite(exe, local, registered, "2.0.4", base::equalFoldASCII));
  auto foldsAnna = [](std::string_view a, std::string_view b) {
    auto fold = [](std::string s) {
      for (std::size_t at; (at = s.find("АННА")) != std::string::npos;) s.replace(at, 8, "Анна");
      return base::asciiLower(s);
    };
    return fold(std::string(a)) == fold(std::string(b));
  };
  EXPECT_TRUE(matchesInstalledSuite(exe, local, registered, "2.0.4", foldsAnna));
}

TEST(SuiteVersion, NewerThanThisLauncherByNumbers) {
  if (!launcherIs204()) GTEST_SKIP() << "built as another version";
  for (const char* v : {"2.0.5", "2.0.10", "2.1.0", "3.0.0", "2.0.9"}) {
    EXPECT_TRUE(newerSuiteVersion(v)) << v;
  }
  for (const char* v : {"2.0.4", "2.0.3", "1.9.99", "02.1.0", "2.1", "2.1.0.0", "v3.0.0", ""}) {
    EXPECT_FALSE(newerSuiteVersion(v)) << v;
  }
}

TEST(SuiteKey, StrictThirtyTwoBytes) {
  EXPECT_TRUE(suiteReleaseKey(base::base64Encode(base::Bytes(32, 7))));
  for (const std::string& bad : {base::base64Encode(base::Bytes(32, 7), base::Base64::StdRaw),
                                 base::base64Encode(base::Bytes(16, 7)), std::string("x")}) {
    auto k = suiteReleaseKey(bad);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text(), "invalid suite update key");
  }
  EXPECT_TRUE(suiteReleaseKey()) << "the built-in key is well-formed";
}

class SuiteManifest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(pem_, key_) = qvtest::newSigningKey(); }
  suiteRelease sign(const std::string& version, const std::string& setup) const {
    return signSuite(pem_, version, setup);
  }
  std::string pem_;
  base::Bytes key_;
};

TEST_F(SuiteManifest, DecodingAndItsChecksInOrder) {
  const suiteRelease good = sign("2.0.5", "setup bytes");
  const std::string valid = encodeSuiteRelease(good);
  const std::string open = valid.substr(0, valid.size() - 1);
  auto resigned = [&](auto change) {
    suiteRelease r = good;
    change(r);
    r.Signature = qvtest::signatureText(pem_, suiteReleaseMessage(r));
    return encodeSuiteRelease(r);
  };
  auto withSignature = [&](const std::string& sig) {
    suiteRelease r = good;
    r.Signature = sig;
    return encodeSuiteRelease(r);
  };
  auto sigBytes = *base::base64Decode(good.Signature);
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: valid; a text ending in "..." is a prefix
  };
  const Case cases[] = {
      {"valid", valid, ""},
      {"white space after", valid + "\n\r\t ", ""},
      {"keys in other cases",
       "{\"VERSION\":\"2.0.5\",\"Sha256\":\"" + good.SHA256 + "\",\"SIZE\":" +
           std::to_string(good.Size) + ",\"signaTure\":\"" + good.Signature + "\"}",
       ""},
      {"signature without padding",
       withSignature(base::base64Encode(sigBytes, base::Base64::StdRaw)), kBadSignature},
      // Unlike the Messenger's, the suite's signature may be wrapped over lines.
      {"signature wrapped with LF",
       withSignature(good.Signature.substr(0, 40) + "\n" + good.Signature.substr(40) + "\n"), ""},
      {"signature wrapped with CR LF",
       withSignature("\r\n" + good.Signature.substr(0, 4) + "\r\n" + good.Signature.substr(4)), ""},
      {"signature with a space",
       withSignature(good.Signature.substr(0, 40) + " " + good.Signature.substr(40)),
       kBadSignature},
      {"signature wrapped inside its padding", withSignature(good.Signature.substr(0, 87) + "\n="),
       ""},
      {"extra key", open + ",\"notes\":\"x\"}", "json: unknown field \"notes\""},
      {"size as text", open + ",\"size\":\"11\"}", "json: cannot read..."},
      {"two objects", valid + valid, "unexpected data after suite release manifest"},
      {"upper-case hash", resigned([](suiteRelease& r) {
         for (auto& c : r.SHA256) c = static_cast<char>(std::toupper(c));
       }),
       kInvalidFields},
      {"version with a leading zero", resigned([](suiteRelease& r) { r.Version = "2.0.05"; }),
       kInvalidFields},
      {"size 0", resigned([](suiteRelease& r) { r.Size = 0; }), kInvalidFields},
      {"size 134217729", resigned([](suiteRelease& r) { r.Size = 134217729; }), kInvalidFields},
      {"size 134217728", resigned([](suiteRelease& r) { r.Size = 134217728; }), ""},
      {"other version signed", withSignature(sign("2.0.6", "setup bytes").Signature),
       kBadSignature},
      {"signature of 63 bytes",
       withSignature(base::base64Encode(base::ByteView(sigBytes).first(63))), kBadSignature},
      {"URL alphabet", withSignature(base::base64Encode(sigBytes, base::Base64::URL)),
       good.Signature.find_first_of("+/") == std::string::npos ? "" : kBadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeSuiteRelease(c.text, key_);
    qvtest::expectOutcome(r, c.want);
  }
  auto shortKey = decodeSuiteRelease(valid, base::ByteView(key_).first(31));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().text(), kBadSignature);
}

// A reader that never ends.
class Endless final : public base::Reader {
 public:
  base::Result<std::size_t> read(base::MutableBytes buf) override {
    std::fill(buf.begin(), buf.end(), 'z');
    total += buf.size();
    return buf.size();
  }
  std::uint64_t total = 0;
};

class Collect final : public base::Writer {
 public:
  base::Status write(base::ByteView data) override {
    bytes.append(base::asText(data));
    return {};
  }
  std::string bytes;
};

TEST_F(SuiteManifest, SetupVerificationCopiesAtMostOneByteMore) {
  const suiteRelease r = sign("2.0.5", std::string(1000, 'z'));
  Endless endless;
  Collect out;
  auto s = verifySuiteSetup(endless, out, r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kDiffers);
  EXPECT_EQ(out.bytes.size(), 1001u);
  EXPECT_EQ(endless.total, 1001u);
}

class SuiteSite : public SuiteManifest {
 protected:
  void SetUp() override {
    SuiteManifest::SetUp();
    auto site = testsite::Site::start();
    ASSERT_TRUE(site) << site.error().text();
    site_ = std::move(*site);
    auto dir = base::createTempFolder(fs::temp_directory_path(), "qv-suite-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    setup_ = "MZ setup " + std::string(70000, 's');
    release_ = sign("2.0.5", setup_);
    site_->set(std::string(suiteManifestPath),
               testsite::ok(encodeSuiteRelease(release_), "application/json"));
    site_->set(setupPath(), testsite::ok(setup_));
  }
  void TearDown() override {
    if (site_) site_->stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string setupPath() const { return testsite::suiteSetupPath("2.0.5"); }
  base::Client client(base::ClientOptions o = suiteUpdateTransport()) const {
    return base::Client(site_->clientOptions(std::move(o)));
  }
  base::Result<suiteRelease> lookup() const {
    return lookupSuiteRelease(cancel_, client(), site_->origin(), key_);
  }
  base::Status download(const fs::path& to) const {
    return downloadSuiteSetup(cancel_, client(), site_->origin(), to, release_);
  }

  std::unique_ptr<testsite::Site> site_;
  base::Stop cancel_;
  fs::path dir_;
  std::string setup_;
  suiteRelease release_;
};

TEST_F(SuiteSite, LooksUpTheManifestWithinItsLimits) {
  auto r = lookup();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "2.0.5");
  auto seen = site_->last(suiteManifestPath);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->headers.get("Accept"), "application/json");
  EXPECT_EQ(seen->headers.get("Accept-Encoding"), "identity");

  auto missing = testsite::ok(encodeSuiteRelease(release_), "application/json");
  missing.status = 404;
  std::string exact = encodeSuiteRelease(release_);
  exact.resize(suiteManifestLimit, ' ');
  // Declares one byte over the limit but sends a small valid manifest: refused on the
  // declaration, before the body is read.
  auto declared = testsite::ok(encodeSuiteRelease(release_), "application/json");
  declared.declaredLength = suiteManifestLimit + 1;
  const struct {
    const char* name;
    testsite::Answer answer;
    std::string want;
  } cases[] = {
      {"16384 bytes", testsite::ok(exact, "application/json"), ""},
      {"16385 bytes", testsite::ok(exact + " ", "application/json"),
       "suite release manifest is too large"},
      {"declares 16385", declared, "suite release manifest is too large"},
      {"redirect", testsite::redirect(302, "/elsewhere"), "suite update resource is unavailable"},
      {"missing", missing, "suite update resource is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_->set(std::string(suiteManifestPath), c.answer);
    r = lookup();
    qvtest::expectOutcome(r, c.want);
  }
  EXPECT_EQ(site_->hits("/elsewhere"), 0);
}

TEST_F(SuiteSite, CancellationEndsAWaitingLookup) {
  auto silent = testsite::ok(encodeSuiteRelease(release_), "application/json");
  silent.delay = 30s;
  site_->set(std::string(suiteManifestPath), silent);
  std::thread canceller([this] {
    std::this_thread::sleep_for(300ms);
    cancel_.raise();
  });
  auto r = lookup();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled)) << r.error().text();
}

TEST_F(SuiteSite, DownloadsIntoANewFileAndMeasuresWhatArrives) {
  fs::path dest = dir_ / suiteSetupFileName("2.0.5");
  ASSERT_TRUE(download(dest));
  EXPECT_EQ(readAll(dest), setup_);
  EXPECT_EQ(site_->last(setupPath())->headers.get("Accept"), "application/octet-stream");

  auto existing = download(dest);
  EXPECT_FALSE(existing) << "the destination must be a new file";

  auto chunked = [](std::string body) {
    auto a = testsite::ok(std::move(body));
    a.chunked = true;
    return a;
  };
  auto declared = testsite::ok(setup_);
  declared.declaredLength = setup_.size() + 1;
  declared.extra = "!";
  std::string other = setup_;
  other[100] = '?';
  const struct {
    const char* name;
    testsite::Answer answer;
    std::string want;
  } cases[] = {
      {"no declared length", chunked(setup_), ""},
      {"one byte more, undeclared", chunked(setup_ + "!"), kDiffers},
      {"other bytes", testsite::ok(other), kDiffers},
      {"declared length differs", declared, "suite setup has an unexpected size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_->set(setupPath(), c.answer);
    fs::path to = dir_ / c.name;
    auto s = download(to);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().text();
      EXPECT_EQ(readAll(to), setup_);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.want);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "declared length differs")) << "nothing written before the check";
}

// A starter that records what it was asked to start and ends as told.
struct FakeStarter {
  int starts = 0;
  fs::path program, folder;
  std::vector<std::string> arguments;
  std::string contentAtStart;
  base::Status outcome;
  SetupStarter starter() {
    return [this](const fs::path& p, const std::vector<std::string>& args,
                  const fs::path& dir) -> base::Result<std::function<base::Status()>> {
      ++starts;
      program = p;
      arguments = args;
      folder = dir;
      contentAtStart = readAll(p);
      return std::function<base::Status()>([this] { return outcome; });
    };
  }
};

TEST_F(SuiteSite, StartsOnlyTheVerifiedSetup) {
  fs::path setup = dir_ / suiteSetupFileName("2.0.5");
  writeAll(setup, setup_);
  auto installed = [] { return true; };
  FakeStarter fake;
  ASSERT_TRUE(startVerifiedSuiteSetup(cancel_, setup, installed, release_, fake.starter()));
  EXPECT_EQ(fake.program, setup);
  EXPECT_EQ(fake.folder, dir_);
  EXPECT_EQ(fake.arguments, (std::vector<std::string>{"/S", "/LAUNCH", "/BACKGROUND"}));
  EXPECT_EQ(fake.contentAtStart, setup_);

  fake.outcome = base::fail("setup exited with code 3");
  auto failed = startVerifiedSuiteSetup(cancel_, setup, installed, release_, fake.starter());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "setup exited with code 3");

  auto notInstalled = startVerifiedSuiteSetup(
      cancel_, setup, [] { return false; }, release_, fake.starter());
  EXPECT_TRUE(notInstalled);
  EXPECT_EQ(fake.starts, 2);
}

TEST_F(SuiteSite, RefusesASetupReplacedAfterTheDownload) {
  const fs::path setup = dir_ / suiteSetupFileName("2.0.5");
  const fs::path elsewhere = dir_ / "elsewhere.exe";
  auto installed = [] { return true; };
  std::string sameSizeOther = setup_;
  sameSizeOther[0] = 'X';
  struct Case {
    const char* name;
    fs::path path;
    std::function<bool()> prepare;  // false: cannot be set up here
    bool invalidArgument;
    std::string want;
  };
  const Case cases[] = {
      {"relative path", fs::path(suiteSetupFileName("2.0.5")), [&] { return true; }, true, ""},
      {"another name", elsewhere,
       [&] {
         writeAll(elsewhere, setup_);
         return true;
       },
       true, ""},
      {"missing", setup, [] { return true; }, true, ""},
      {"a folder", setup, [&] { return fs::create_directory(setup); }, true, ""},
      {"another size", setup,
       [&] {
         writeAll(setup, setup_ + "!");
         return true;
       },
       true, ""},
      {"a link to the right file", setup,
       [&] {
         writeAll(elsewhere, setup_);
         return qvtest::makeFileLink(setup, elsewhere);
       },
       true, ""},
      {"other bytes of the same size", setup,
       [&] {
         writeAll(setup, sameSizeOther);
         return true;
       },
       false, kDiffers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(setup, ignored);
    fs::remove(elsewhere, ignored);
    if (!c.prepare()) {
      std::cout << "skipped: " << c.name << " cannot be made on this system\n";
      continue;
    }
    FakeStarter fake;
    auto s = startVerifiedSuiteSetup(cancel_, c.path, installed, release_, fake.starter());
    ASSERT_FALSE(s);
    if (c.invalidArgument) {
      EXPECT_TRUE(s.error().is(errInvalidArgument)) << s.error().text();
    } else {
      EXPECT_EQ(s.error().text(), c.want);
    }
    EXPECT_EQ(fake.starts, 0);
  }

  writeAll(setup, setup_);
  cancel_.raise();
  FakeStarter fake;
  auto s = startVerifiedSuiteSetup(cancel_, setup, installed, release_, fake.starter());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errCanceled));
  EXPECT_EQ(fake.starts, 0);
}

TEST_F(SuiteSite, AnAttemptDownloadsStartsAndCleansUp) {
  if (!launcherIs204()) GTEST_SKIP() << "built as another version";
  FakeStarter fake;
  fs::path seenSetup;
  SetupStep step = [&](const base::Stop& cancel, const fs::path& setup, const suiteRelease& r) {
    seenSetup = setup;
    return startVerifiedSuiteSetup(
        cancel, setup, [] { return true; }, r, fake.starter());
  };
  auto installed = [] { return true; };
  auto attempt = [&] {
    return attemptSuiteUpdate(cancel_, client(), site_->origin(), key_, installed, step);
  };
  ASSERT_TRUE(attempt());
  EXPECT_EQ(fake.starts, 1);
  EXPECT_EQ(fake.contentAtStart, setup_);
  EXPECT_EQ(seenSetup.filename(), suiteSetupFileName("2.0.5"));
  EXPECT_TRUE(seenSetup.parent_path().filename().string().starts_with(suiteTempPrefix));
  EXPECT_FALSE(fs::exists(seenSetup.parent_path())) << "the temporary folder is removed";

  // A failed download ends the attempt and removes its folder too.
  auto attemptFolders = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      n += e.path().filename().string().starts_with(suiteTempPrefix);
    }
    return n;
  };
  int folders = attemptFolders();
  seenSetup.clear();
  auto bad = testsite::ok(setup_ + "!");
  site_->set(setupPath(), bad);
  auto failed = attempt();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "suite setup has an unexpected size");
  EXPECT_TRUE(seenSetup.empty());
  EXPECT_EQ(attemptFolders(), folders);

  // Not newer: nothing is downloaded.
  int downloads = site_->hits(setupPath());
  auto same = signSuite(pem_, "2.0.4", setup_);
  site_->set(std::string(suiteManifestPath),
             testsite::ok(encodeSuiteRelease(same), "application/json"));
  EXPECT_TRUE(attempt());
  EXPECT_EQ(site_->hits(setupPath()), downloads);

  // No longer installed: the site is not even asked.
  int lookups = site_->hits(suiteManifestPath);
  EXPECT_TRUE(attemptSuiteUpdate(
      cancel_, client(), site_->origin(), key_, [] { return false; }, step));
  EXPECT_EQ(site_->hits(suiteManifestPath), lookups);
  EXPECT_EQ(fake.starts, 1);
}

}  // namespace
}  // namespace launcher
