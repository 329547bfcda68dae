#include "payload/payload.hpp"

#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "payload/tests/payload_fixture.hpp"

namespace payload {
namespace {

TEST_F(PayloadFolders, VerifiedCopyTakesOnlyTheTablesBytes) {
  const Entry& desktop = new_.entries[0];
  const fs::path src = root_ / "src.exe";
  const std::string good = new_.bytes.at(kNames[0]);
  std::string otherBytes = good;
  otherBytes[10] ^= 1;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;  // empty: copied; "..." at the end: a prefix
  };
  const Case cases[] = {
      {"the table's file", [&] { qvtest::writeAll(src, good); }, ""},
      {"one byte longer", [&] { qvtest::writeAll(src, good + "x"); },
       "unexpected file at " + src.string()},
      {"one byte shorter", [&] { qvtest::writeAll(src, good.substr(1)); },
       "unexpected file at " + src.string()},
      {"other bytes of the same size", [&] { qvtest::writeAll(src, otherBytes); },
       "installer payload hash mismatch for " + src.string()},
      {"a folder", [&] { fs::create_directory(src); }, "unexpected file at " + src.string()},
      {"missing", [] {}, "lstat " + src.string() + ": ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(src, ignored);
    fs::remove(root_ / "dest.exe", ignored);
    c.prepare();
    const fs::path dest = root_ / "dest.exe";
    auto s = verifiedCopy(new_.payload(), src, &dest, desktop);
    qvtest::expectOutcome(s, c.want);
    if (c.want.empty()) {
      EXPECT_EQ(qvtest::readAll(dest), good);
    }
    // Only reading: the same verdict.
    EXPECT_EQ(verifiedCopy(new_.payload(), src, nullptr, desktop).has_value(), c.want.empty());
  }

  // An existing destination is never overwritten.
  qvtest::writeAll(src, good);
  qvtest::writeAll(root_ / "dest.exe", "keep");
  const fs::path dest = root_ / "dest.exe";
  EXPECT_FALSE(verifiedCopy(new_.payload(), src, &dest, desktop));
  EXPECT_EQ(qvtest::readAll(dest), "keep");

  // A link to the right file is not the file.
  if (qvtest::makeFileLink(root_ / "link.exe", src)) {
    auto s = verifiedCopy(new_.payload(), root_ / "link.exe", nullptr, desktop);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "unexpected file at " + (root_ / "link.exe").string());
  }
}

TEST_F(PayloadFolders, AnOwnedDirectoryHoldsOnlyTheTablesFiles) {
  const fs::path dir = root_ / "dir";
  const std::string unrelated = "the program directory contains an unrelated file";
  struct Case {
    const char* name;
    std::function<bool()> prepare;  // false: cannot be made on this system
    std::string want;
  };
  const Case cases[] = {
      {"the three files", [&] { return new_.writeTo(dir), true; }, ""},
      {"two of them",
       [&] {
         new_.writeTo(dir);
         return fs::remove(dir / kNames[2]);
       },
       ""},
      {"empty", [&] { return fs::create_directory(dir); }, ""},
      {"a log file",
       [&] {
         new_.writeTo(dir);
         qvtest::writeAll(dir / "update.log", "x");
         return true;
       },
       unrelated},
      {"a subfolder",
       [&] {
         new_.writeTo(dir);
         return fs::create_directory(dir / "plugins");
       },
       unrelated},
      {"a folder with a table name",
       [&] {
         fs::create_directory(dir);
         return fs::create_directory(dir / kNames[1]);
       },
       unrelated},
      {"the Messenger's name in lower case",
       [&] {
         fs::create_directory(dir);
         qvtest::writeAll(dir / "qavira-messenger.exe", "x");
         return true;
       },
       unrelated},
      {"a link with a table name",
       [&] {
         fs::create_directory(dir);
         qvtest::writeAll(root_ / "elsewhere.exe", "x");
         return qvtest::makeFileLink(dir / kNames[0], root_ / "elsewhere.exe");
       },
       unrelated},
      {"a folder link with a table name",
       [&] {
         fs::create_directory(dir);
         fs::create_directory(root_ / "real");
         return qvtest::makeFolderLink(dir / kNames[2], root_ / "real");
       },
       unrelated},
      {"missing", [] { return true; }, "invalid program directory"},
      {"a file", [&] { return qvtest::writeAll(dir, "x"), true; }, "invalid program directory"},
      {"a link to an owned folder",
       [&] {
         new_.writeTo(root_ / "real");
         return qvtest::makeFolderLink(dir, root_ / "real");
       },
       "invalid program directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(dir, ignored);  // a link itself
    fs::remove_all(dir, ignored);
    fs::remove_all(root_ / "real", ignored);
    if (!c.prepare()) {
      std::cout << "skipped: " << c.name << " cannot be made on this system\n";
      continue;
    }
    qvtest::expectOutcome(checkOwnedDirectory(new_.payload(), dir, false), c.want);
    qvtest::expectOutcome(checkOwnedDirectory(new_.payload(), dir, true), c.want);
    // Removing it takes only what is owned; anything else stays as it was.
    const bool before = kindOf(dir).has_value();
    auto removed = removeOwnedDirectory(new_.payload(), dir);
    if (c.want.empty() || !before) {
      EXPECT_TRUE(removed) << removed.error().text();
      EXPECT_FALSE(kindOf(dir));
    } else {
      EXPECT_FALSE(removed);
      EXPECT_TRUE(kindOf(dir));
    }
  }
  EXPECT_TRUE(new_.in(root_ / "new")) << "a link's target is never touched";
}

TEST_F(PayloadFolders, InstallReplaceAndUninstall) {
  int closes = 0;
  fs::path closedDir;
  auto close = [&](const fs::path& dir) -> base::Status {
    ++closes;
    closedDir = dir;
    return {};
  };
  // Fresh: no program is asked to close.
  auto fresh = installPayload(old_.payload(), oldFiles_, install_, close);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_FALSE(*fresh);
  EXPECT_TRUE(old_.in(bin_));
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(installed(), std::vector<std::string>{"bin"}) << "the staging folder is gone";

  // Current: nothing changes, not even the files.
  auto id = (*base::examine(bin_ / kNames[1]))->id;
  auto again = installPayload(old_.payload(), oldFiles_, install_, close);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ((*base::examine(bin_ / kNames[1]))->id, id);
  EXPECT_EQ(closes, 0);

  // Older: replaced after the programs were asked to close.
  auto replaced = installPayload(new_.payload(), newFiles_, install_, close);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_TRUE(*replaced);
  EXPECT_TRUE(new_.in(bin_));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(closedDir, bin_);
  EXPECT_EQ(installed(), std::vector<std::string>{"bin"});

  ASSERT_TRUE(uninstallPayload(new_.payload(), install_));
  EXPECT_TRUE(installed().empty());
  ASSERT_TRUE(uninstallPayload(new_.payload(), install_)) << "nothing installed is fine";
  EXPECT_TRUE(fs::exists(newFiles_ / kNames[0])) << "the payload stays";
}

TEST_F(PayloadFolders, ABadPayloadOrProgramDirectoryChangesNothing) {
  installOld();
  const auto before = installed();
  struct Case {
    const char* name;
    std::function<bool()> prepare;
    std::function<void()> undo;
    std::string want;
  };
  const fs::path messenger = newFiles_ / kNames[1];
  const std::string good = new_.bytes.at(kNames[1]);
  std::string flipped = good;
  flipped.back() ^= 1;
  const Case cases[] = {
      {"payload file one byte longer",
       [&] { return qvtest::writeAll(messenger, good + "!"), true; },
       [&] { qvtest::writeAll(messenger, good); }, "unexpected file at " + messenger.string()},
      {"payload file one byte shorter",
       [&] { return qvtest::writeAll(messenger, good.substr(0, good.size() - 1)), true; },
       [&] { qvtest::writeAll(messenger, good); }, "unexpected file at " + messenger.string()},
      {"payload file with another hash", [&] { return qvtest::writeAll(messenger, flipped), true; },
       [&] { qvtest::writeAll(messenger, good); },
       "installer payload hash mismatch for " + messenger.string()},
      {"payload file missing", [&] { return fs::remove(messenger); },
       [&] { qvtest::writeAll(messenger, good); }, "lstat " + messenger.string() + ": ..."},
      {"a log file in bin", [&] { return qvtest::writeAll(bin_ / "setup.log", "x"), true; },
       [&] { fs::remove(bin_ / "setup.log"); }, "the program directory contains an unrelated file"},
      {"a subfolder in bin", [&] { return fs::create_directory(bin_ / "cache"); },
       [&] { fs::remove(bin_ / "cache"); }, "the program directory contains an unrelated file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.prepare());
    int closes = 0;
    auto r = installPayload(new_.payload(), newFiles_, install_, [&](const fs::path&) {
      ++closes;
      return base::Status();
    });
    qvtest::expectOutcome(r, c.want);
    EXPECT_EQ(exitCode(r ? base::Status() : base::fail(r.error()), false), 1);
    EXPECT_EQ(closes, 0) << "nothing is asked to close";
    EXPECT_EQ(installed(), before) << "no staging folder stays";
    c.undo();
    EXPECT_TRUE(old_.in(bin_));
  }

  // A foreign file also stops an uninstall.
  qvtest::writeAll(bin_ / "notes.txt", "mine");
  auto u = uninstallPayload(new_.payload(), install_);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "the program directory contains an unrelated file");
  EXPECT_EQ(qvtest::readAll(bin_ / "notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(bin_ / kNames[0]));
}

TEST_F(PayloadFolders, AProgramDirectoryLinkIsNeverFollowed) {
  new_.writeTo(root_ / "elsewhere");
  if (!qvtest::makeFolderLink(bin_, root_ / "elsewhere")) GTEST_SKIP() << "no folder links here";
  auto r = installPayload(old_.payload(), oldFiles_, install_, PayloadFolders::noClose);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid program directory");
  auto u = uninstallPayload(new_.payload(), install_);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "invalid program directory");
  EXPECT_TRUE(new_.in(root_ / "elsewhere"));
  EXPECT_EQ(kindOf(bin_), base::FileKind::Link);
}

TEST_F(PayloadFolders, TheCloseStepDecidesTheExitCode) {
  const struct {
    const char* name;
    base::Error error;
    int code;
  } cases[] = {
      {"could not close", errSuiteCouldNotClose, 2},
      {"remote support runs", errRemoteSupportRunning, 3},
      {"child app runs", errChildAppRunning, 5},
      {"wrapped", base::wrap("closing Qavira-Messenger.exe", errSuiteCouldNotClose), 2},
      {"other", base::Error("snapshot failed"), 1},
  };
  installOld();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = installPayload(new_.payload(), newFiles_, install_,
                            [&](const fs::path&) { return base::Status(base::fail(c.error)); });
    ASSERT_FALSE(r);
    EXPECT_EQ(exitCode(base::fail(r.error()), false), c.code);
    EXPECT_TRUE(old_.in(bin_));
    EXPECT_EQ(installed(), std::vector<std::string>{"bin"});
  }
  EXPECT_EQ(exitCode({}, true), 10);
  EXPECT_EQ(exitCode({}, false), 0);
}

TEST_F(PayloadFolders, AProgramStillInUseCountsAsNotClosed) {
#ifdef _WIN32
  // A reader that lets nobody write holds the file as a running program does.
  installOld();
  auto held = base::File::openRead(bin_ / kNames[1]);
  ASSERT_TRUE(held) << held.error().text();
  const FileSet& inUse = old_;
#else
  // A program that really runs from "bin": here the Messenger's file is a copy of sleep(1).
  const FileSet inUse("running", qvtest::readAll("/bin/sleep"));
  inUse.writeTo(root_ / "running");
  auto fresh = installPayload(inUse.payload(), root_ / "running", install_, noClose);
  ASSERT_TRUE(fresh) << fresh.error().text();
  const std::string program = (bin_ / kNames[1]).string();
  fs::permissions(program, fs::perms::owner_all);
  char arg0[] = "Qavira-Messenger.exe", arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};
#endif
  auto r = installPayload(new_.payload(), newFiles_, install_, noClose);
  ASSERT_FALSE(r);
  EXPECT_EQ(exitCode(base::fail(r.error()), false), 2) << r.error().text();
  EXPECT_TRUE(inUse.in(bin_));
  EXPECT_EQ(installed(), std::vector<std::string>{"bin"});
  auto u = uninstallPayload(new_.payload(), install_);
  ASSERT_FALSE(u);
  EXPECT_EQ(exitCode(u, false), 1) << u.error().text();
  EXPECT_TRUE(inUse.in(bin_));
}

TEST_F(PayloadFolders, AnInterruptedSwapIsRepairedFirst) {
  // Only the previous directory: the old set goes back to "bin" before anything else.
  old_.writeTo(previous_);
  ASSERT_TRUE(restoreInterruptedInstall(old_.payload(), bin_, previous_));
  EXPECT_TRUE(old_.in(bin_));
  EXPECT_EQ(installed(), std::vector<std::string>{"bin"});

  // A leftover beside a complete "bin" is removed.
  new_.writeTo(previous_);
  ASSERT_TRUE(restoreInterruptedInstall(old_.payload(), bin_, previous_));
  EXPECT_TRUE(old_.in(bin_));
  EXPECT_EQ(installed(), std::vector<std::string>{"bin"});

  // The operations repair first too.
  fs::rename(bin_, previous_);
  auto r = installPayload(new_.payload(), newFiles_, install_, PayloadFolders::noClose);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r) << "the repaired old set was replaced";
  EXPECT_TRUE(new_.in(bin_));
  fs::rename(bin_, previous_);
  ASSERT_TRUE(uninstallPayload(new_.payload(), install_));
  EXPECT_TRUE(installed().empty());

  // A previous directory with a foreign file is left alone.
  new_.writeTo(previous_);
  qvtest::writeAll(previous_ / "notes.txt", "mine");
  auto s = installPayload(new_.payload(), newFiles_, install_, PayloadFolders::noClose);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "the program directory contains an unrelated file");
  EXPECT_EQ(installed(), std::vector<std::string>{".previous-payload"});
  EXPECT_EQ(qvtest::readAll(previous_ / "notes.txt"), "mine");
}

TEST(PayloadCommandLine, OperationsAndInvalidOnes) {
  FileSet set("x");
  std::vector<std::pair<std::string, bool>> closes;
  SuiteCloser close = [&](const fs::path& dir, bool background) -> base::Status {
    closes.emplace_back(dir.string(), background);
    return {};
  };
  auto dir = base::createTempFolder(fs::temp_directory_path(), "qv-payload-cli-");
  ASSERT_TRUE(dir);
  const fs::path root = *dir;
  set.writeTo(root / "p");
  fs::create_directory(root / "d");
  const std::string P = (root / "p").string(), D = (root / "d").string();
  using Args = std::vector<std::string>;
  EXPECT_EQ(runCommand(set.payload(), {"install", P, D}, close), 0);
  EXPECT_EQ(runCommand(set.payload(), {"install", P, D}, close), 0);
  // Another set replaces it, closing in the mode the command names.
  FileSet other("y");
  other.writeTo(root / "q");
  EXPECT_EQ(runCommand(other.payload(), {"install-background", (root / "q").string(), D}, close),
            10);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].first, (root / "d" / "bin").string());
  EXPECT_TRUE(closes[0].second);
  EXPECT_EQ(runCommand(set.payload(), {"install", P, D}, close), 10);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_FALSE(closes[1].second);
  EXPECT_EQ(runCommand(set.payload(), {"uninstall", D}, close), 0);
  EXPECT_FALSE(fs::exists(root / "d" / "bin"));

  for (const Args& args : {Args{}, Args{"install"}, Args{"install", P}, Args{"install", P, D, D},
                           Args{"uninstall"}, Args{"uninstall", D, P}, Args{"INSTALL", P, D},
                           Args{"remove", D}, Args{"--install", P, D}}) {
    EXPECT_EQ(runCommand(set.payload(), args, close), 1) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(closes.size(), 2u);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace payload
