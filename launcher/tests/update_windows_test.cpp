// The Windows half of suite updates: the registration's strings, the update lock, starting a
// setup.
#include "launcher/update_windows.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Gives a test its own key under HKEY_CURRENT_USER, filled with values whose type and byte count
// the test picks, so that malformed registrations can be stored as well as good ones.
class RegistryStrings : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    key_.reset(k);
  }
  void TearDown() override {
    // The handle closes first, because a key deleted while still open lingers until its last
    // handle is gone, and the next SetUp could then fail to create it.
    key_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
  }
  // The count is in bytes, not characters, and covers the terminator only if the caller includes
  // it.
  void set(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    ASSERT_EQ(RegSetValueExW(key_.get(), name, 0, type, static_cast<const BYTE*>(data), bytes),
              ERROR_SUCCESS);
  }
  static constexpr const wchar_t* kKey = L"Software\\Qavira Tests\\Suite Registration";
  base::RegKey key_;
};

TEST_F(RegistryStrings, PlainStringsUpTo2048Bytes) {
  const std::wstring location = LR"(C:\Users\Ann\AppData\Local\Programs\Qavira Desktop Suite)";
  set(L"plain", REG_SZ, location.c_str(), DWORD((location.size() + 1) * 2));
  // The array is 11 wide characters, 22 bytes: 5 for the version, the inner nul, 4 for "junk" and
  // the closing nul. The expected result stops at the inner nul.
  const wchar_t cut[] = L"2.0.4\0junk";
  set(L"cut", REG_SZ, cut, sizeof cut);
  set(L"nul only", REG_SZ, L"", 2);
  set(L"empty", REG_SZ, L"", 0);
  set(L"odd", REG_SZ, "abc", 3);
  set(L"expand", REG_EXPAND_SZ, L"%LOCALAPPDATA%", 30);
  const DWORD n = 7;
  set(L"number", REG_DWORD, &n, sizeof n);
  // With the terminator these take (1023 + 1) * 2 = 2048 bytes and (1024 + 1) * 2 = 2050 bytes,
  // one on the limit and one just past it.
  const std::wstring longest(1023, L'x'), tooLong(1024, L'x');
  set(L"longest", REG_SZ, longest.c_str(), DWORD((longest.size() + 1) * 2));
  set(L"too long", REG_SZ, tooLong.c_str(), DWORD((tooLong.size() + 1) * 2));

  const std::string invalid = "invalid installed suite registration";
  const struct {
    const wchar_t* name;
    std::string want;
    bool ok;
  } cases[] = {
      {L"plain", base::narrow(location), true},
      {L"cut", "2.0.4", true},
      {L"nul only", "", true},
      {L"longest", std::string(1023, 'x'), true},
      {L"empty", invalid, false},
      {L"odd", invalid, false},
      {L"expand", invalid, false},
      {L"number", invalid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::narrow(c.name));
    auto r = suiteRegistryString(key_.get(), c.name);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // Too long for the buffer, or missing: the system's error.
  EXPECT_FALSE(suiteRegistryString(key_.get(), L"too long"));
  EXPECT_FALSE(suiteRegistryString(key_.get(), L"missing"));
}

TEST(SuitePaths, EqualWithoutRegardToCaseInEveryScript) {
  // Folding only ASCII letters would fail here, since the Cyrillic name differs in case too.
  EXPECT_TRUE(sameWindowsPath(R"(C:\Users\Анна\AppData)", R"(c:\users\АННА\APPDATA)"));
  EXPECT_TRUE(sameWindowsPath(R"(C:\Users\Élise)", R"(c:\USERS\éLISE)"));
  EXPECT_FALSE(sameWindowsPath(R"(C:\Users\Анна)", R"(C:\Users\Анн)"));
  EXPECT_FALSE(sameWindowsPath(R"(C:\Users\Ann)", R"(C:\Users\Anne)"));
}

TEST(SuiteUpdateLock, OneHolderAtATime) {
  base::Handle first = suiteUpdateLock();
  ASSERT_TRUE(first);
  // The second attempt comes from the same process and thread, so the lock must refuse even its
  // own holder.
  EXPECT_FALSE(suiteUpdateLock()) << "held";
  first.reset();
  EXPECT_TRUE(suiteUpdateLock()) << "released";
}

TEST(SetupStart, ArgumentsFolderAndExitCode) {
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const fs::path cmd = fs::path(system) / L"cmd.exe";
  const fs::path folder = fs::temp_directory_path();
  auto running = std::make_shared<std::atomic<bool>>(false);
  SetupStarter start = setupStarter(running);

  auto ok = start(cmd, {"/c", "exit 0"}, folder);
  ASSERT_TRUE(ok) << ok.error().text();
  // The flag stays set even if cmd.exe has already exited; it is the wait below that clears it.
  EXPECT_TRUE(*running);
  EXPECT_TRUE((*ok)());
  EXPECT_FALSE(*running);

  auto three = start(cmd, {"/c", "exit 3"}, folder);
  ASSERT_TRUE(three) << three.error().text();
  auto s = (*three)();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "suite setup exited with code 3");

  // The working folder is the one given: the setup sees it as its current folder.
  const fs::path marker = folder / "qv-setup-start-marker.txt";
  // A marker left by an earlier run would let the check pass without the command having written
  // it.
  fs::remove(marker);
  auto cd = start(cmd, {"/c", "cd > qv-setup-start-marker.txt"}, folder);
  ASSERT_TRUE(cd);
  EXPECT_TRUE((*cd)());
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);

  auto missing = start(folder / "no-such-setup.exe", {}, folder);
  EXPECT_FALSE(missing);
  // A failed start gives no wait to call, so the starter has to leave the flag cleared itself.
  EXPECT_FALSE(*running);
}

}  // namespace
}  // namespace launcher
