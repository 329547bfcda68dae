// A payload on real folders: two sets of three program files (an old and a new one) with their
// tables, an install directory, and reading back which set a folder holds.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "payload/payload.hpp"
#include "testing/releases.hpp"

namespace payload {

namespace fs = std::filesystem;

inline constexpr std::array<const char*, 3> kNames = {"Qavira-Desktop.exe", "Qavira-Messenger.exe",
                                                      "Qavira-Support.exe"};

// What is at `path`, not following a final link (MinGW's library sees no folder links).
inline std::optional<base::FileKind> kindOf(const fs::path& path) {
  auto info = base::examine(path);
  if (!info || !*info) return std::nullopt;
  return (*info)->kind;
}

// One set of program files and its table.
struct FileSet {
  std::map<std::string, std::string> bytes;  // by name
  std::vector<std::string> hashes;
  std::vector<Entry> entries;

  // `messenger`, when given, is the Messenger's file.
  explicit FileSet(const std::string& tag, const std::string& messenger = {}) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      // Sizes differ between the sets and the files, so that a mix is never mistaken for a set.
      bytes[kNames[i]] = "MZ " + tag + " " + kNames[i] + std::string(1000 * (i + 1), char('a' + i));
    }
    if (!messenger.empty()) bytes[kNames[1]] = messenger;
    for (const char* name : kNames) {
      hashes.push_back(base::hexEncode(base::ByteView(base::sha256(bytes[name]))));
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      entries.push_back({kNames[i], hashes[i], static_cast<std::int64_t>(bytes[kNames[i]].size())});
    }
  }
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  Payload payload(Probe probe = {}) const { return Payload{Table(entries), std::move(probe)}; }

  void writeTo(const fs::path& dir) const {
    fs::create_directories(dir);
    for (const auto& [name, data] : bytes) qvtest::writeAll(dir / name, data);
  }
  // Whether `dir` holds exactly this set.
  bool in(const fs::path& dir) const {
    if (kindOf(dir) != base::FileKind::Directory) return false;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      auto it = bytes.find(e.path().filename().string());
      if (it == bytes.end() || qvtest::readAll(e.path()) != it->second) return false;
      ++n;
    }
    return n == bytes.size();
  }
};

class PayloadFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::createTempFolder(fs::temp_directory_path(), "qv-payload-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
    oldFiles_ = root_ / "old";
    newFiles_ = root_ / "new";
    install_ = root_ / "install";
    bin_ = install_ / "bin";
    previous_ = install_ / ".previous-payload";
    old_.writeTo(oldFiles_);
    new_.writeTo(newFiles_);
    fs::create_directory(install_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The names in the install directory, sorted.
  std::vector<std::string> installed() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Installs the old set as a fresh install.
  void installOld() {
    auto r = installPayload(old_.payload(), oldFiles_, install_, noClose);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(old_.in(bin_));
  }

  static base::Status noClose(const fs::path&) { return {}; }

  const FileSet old_{"old"};
  const FileSet new_{"new release"};
  fs::path root_, oldFiles_, newFiles_, install_, bin_, previous_;
};

}  // namespace payload
