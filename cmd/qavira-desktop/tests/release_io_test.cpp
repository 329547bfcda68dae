/*
 * Tests the file layer against real files: kinds and identities from examine and info, replacement
 * of a file, temporary files, closing, and bounded hashing copies. Each test works in a fresh
 * folder that the fixture makes and removes. Expectations that depend on the system, such as link
 * creation and Windows sharing rules, are skipped or compiled in where they apply.
 */
#include "cmd/qavira-desktop/release_io.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cmd/qavira-desktop/tests/release_fixture.hpp"
#include "cmd/qavira-desktop/tests/support/link.hpp"

namespace releases {
namespace {

namespace fs = std::filesystem;
using messenger::testing::writeAll;

class ReleaseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto random = base::randomBytes(6);
    ASSERT_TRUE(random);
    // The random part keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("qv-release-io-" + base::hexEncode(*random));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(ReleaseFiles, ExamineTellsKindsWithoutFollowingLinks) {
  auto missing = examine(dir_ / "missing");
  ASSERT_TRUE(missing) << missing.error().text();
  // A missing path is a successful answer without a value, not an error.
  EXPECT_FALSE(*missing);

  writeAll(dir_ / "file", "12345");
  auto file = examine(dir_ / "file");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->kind, FileKind::Regular);
  EXPECT_EQ((*file)->size, 5u);

  auto folder = examine(dir_);
  ASSERT_TRUE(folder && *folder);
  EXPECT_EQ((*folder)->kind, FileKind::Directory);

  // The checks above have already run by now; only the link part depends on this ability.
  if (!testing::makeFileLink(dir_ / "link", dir_ / "file")) {
    GTEST_SKIP() << "this system cannot make symbolic links here";
  }
  auto link = examine(dir_ / "link");
  ASSERT_TRUE(link && *link) << (link ? "missing" : link.error().text());
  EXPECT_EQ((*link)->kind, FileKind::Link);
  EXPECT_NE((*link)->id, (*file)->id);
  // Opening the link never gives the file it points to.
  auto opened = File::openRead(dir_ / "link");
  // Both outcomes are right: POSIX refuses the link, and Windows opens the link itself, whose id
  // differs from the target's.
  if (opened) {
    auto info = opened->info();
    ASSERT_TRUE(info);
    EXPECT_NE(info->id, (*file)->id);
  }
}

TEST_F(ReleaseFiles, AnOpenFileIsKnownAgainOnlyWhileItIsTheSameFile) {
  const fs::path p = dir_ / "release.exe";
  writeAll(p, "first");
  auto seen = examine(p);
  ASSERT_TRUE(seen && *seen);
  {
    // The inner scope closes this handle before the replacement below; on Windows an open one
    // would make that rename fail.
    auto f = File::openRead(p);
    ASSERT_TRUE(f) << f.error().text();
    auto info = f->info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, (*seen)->id);
  }
  // Another file renamed into its place is another file, whatever its name and size.
  writeAll(dir_ / "other", "fir5t");
  ASSERT_TRUE(replaceFile(dir_ / "other", p));
  auto f = File::openRead(p);
  ASSERT_TRUE(f);
  auto info = f->info();
  ASSERT_TRUE(info);
  EXPECT_NE(info->id, (*seen)->id);
  // "first" and "fir5t" both have 5 bytes, so the size cannot reveal the exchange; the id does.
  EXPECT_EQ(info->size, (*seen)->size);
#ifdef _WIN32
  // While it is open for reading, Windows lets nobody replace or delete it.
  writeAll(dir_ / "third", "third");
  EXPECT_FALSE(replaceFile(dir_ / "third", p));
  std::error_code ec;
  EXPECT_FALSE(fs::remove(p, ec));
  EXPECT_EQ(messenger::testing::readAll(p), "fir5t");
#endif
}

TEST_F(ReleaseFiles, NewAndTemporaryFiles) {
  auto a = File::createTemp(dir_, ".qv-test-");
  auto b = File::createTemp(dir_, ".qv-test-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->second, b->second);
  EXPECT_TRUE(a->second.filename().string().starts_with(".qv-test-"));
  ASSERT_TRUE(a->first.write(base::asBytes("data")));
  ASSERT_TRUE(a->first.sync());
  ASSERT_TRUE(a->first.close());
  EXPECT_TRUE(a->first.close()) << "closing twice is harmless";
  // A closed File refuses the write, so the content read back next is still "data".
  EXPECT_FALSE(a->first.write(base::asBytes("more")));
  EXPECT_EQ(messenger::testing::readAll(a->second), "data");
  EXPECT_FALSE(File::createNew(a->second)) << "an existing file is never reused";

  // Reading ends with EOF; a copy stops at its limit.
  auto r = File::openRead(a->second);
  ASSERT_TRUE(r);
  HashWriter hash;
  // The file holds the 4 bytes "data"; with a limit of 3 only "dat" is copied, counted and hashed.
  ASSERT_TRUE(copyAtMost(*r, hash, 3));
  EXPECT_EQ(hash.count(), 3u);
  EXPECT_EQ(hash.hexDigest(), base::hexEncode(base::ByteView(base::sha256("dat"))));
}

}  // namespace
}  // namespace releases
