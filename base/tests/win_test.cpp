// The Win32 helpers every program uses: registry values of the current user and the program's
// own path and environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/windows/win.hpp"

namespace base {
namespace {

// A key of the test's own below HKEY_CURRENT_USER, removed with everything in it.
struct TestKey {
  std::string path = "Software\\QaviraTests\\win_test_" + std::to_string(GetCurrentProcessId());
  ~TestKey() { RegDeleteTreeW(HKEY_CURRENT_USER, wide(path).c_str()); }
};

// The raw value: its type and bytes.
std::pair<DWORD, std::vector<BYTE>> rawValue(const std::string& key, const std::string& name) {
  DWORD type = 0, size = 0;
  const std::wstring k = wide(key), n = wide(name);
  if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                   nullptr, &size) != ERROR_SUCCESS) {
    return {REG_NONE, {}};
  }
  std::vector<BYTE> bytes(size);
  RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
               bytes.data(), &size);
  bytes.resize(size);
  return {type, bytes};
}

TEST(UserRegistry, WritesStringValuesWithTheirTerminatingZero) {
  TestKey key;
  const std::string sub = key.path + "\\shell\\open\\command";
  ASSERT_TRUE(setUserString(sub, "", "\"C:\\Program Files\\Q\\q.exe\" --open-from-site \"%1\""));
  ASSERT_TRUE(setUserString(key.path, "URL Protocol", ""));
  ASSERT_TRUE(setUserString(key.path, "Name", "Удалённая помощь"));

  auto [type, bytes] = rawValue(key.path, "URL Protocol");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(bytes, std::vector<BYTE>(2, 0)) << "an empty text is two zero bytes";
  auto [ctype, cbytes] = rawValue(sub, "");
  EXPECT_EQ(ctype, static_cast<DWORD>(REG_SZ));
  const std::wstring command = L"\"C:\\Program Files\\Q\\q.exe\" --open-from-site \"%1\"";
  EXPECT_EQ(cbytes.size(), (command.size() + 1) * sizeof(wchar_t));

  EXPECT_EQ(userString(sub, ""), "\"C:\\Program Files\\Q\\q.exe\" --open-from-site \"%1\"");
  EXPECT_EQ(userString(key.path, "URL Protocol"), "");
  EXPECT_EQ(userString(key.path, "Name"), "Удалённая помощь");
  EXPECT_EQ(userString(key.path, "Missing"), std::nullopt);
  EXPECT_EQ(userString(key.path + "\\nothing", "Name"), std::nullopt);
}

TEST(UserRegistry, RefusesZeroCharactersAndReadsOnlyPlainStrings) {
  TestKey key;
  auto s = setUserString(key.path, "Zero", std::string("a\0b", 3));
  ASSERT_FALSE(s);
  HKEY probe = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, wide(key.path).c_str(), 0, KEY_READ, &probe),
            ERROR_SUCCESS)
      << "the key was created before the text was checked";
  if (probe != nullptr) RegCloseKey(probe);

  ASSERT_TRUE(setUserString(key.path, "Kept", "stays"));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wide(key.path).c_str(), 0, KEY_SET_VALUE, &k),
            ERROR_SUCCESS);
  const wchar_t expand[] = L"%TEMP%\\x";
  RegSetValueExW(k, L"Expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand),
                 sizeof expand);
  const DWORD number = 7;
  RegSetValueExW(k, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(k);
  EXPECT_EQ(userString(key.path, "Expand"), std::nullopt);
  EXPECT_EQ(userString(key.path, "Number"), std::nullopt);

  ASSERT_TRUE(deleteUserValue(key.path, "Expand"));
  EXPECT_FALSE(deleteUserValue(key.path, "Expand")) << "deleting what is gone fails";
  EXPECT_EQ(userString(key.path, "Kept"), "stays");
}

TEST(Process, KnowsItsPathAndEnvironment) {
  auto path = programPath();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "base_tests.exe");
  SetEnvironmentVariableW(L"QV_WIN_TEST", std::wstring(300, L'x').c_str());
  EXPECT_EQ(environmentValue("QV_WIN_TEST"), std::string(300, 'x'));
  SetEnvironmentVariableW(L"QV_WIN_TEST", nullptr);
  EXPECT_EQ(environmentValue("QV_WIN_TEST"), "");
}

}  // namespace
}  // namespace base
