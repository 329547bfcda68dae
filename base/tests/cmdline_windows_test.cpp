// The quoting of command lines against Windows's own parsing of them.
#include <windows.h>

#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/cmdline.hpp"
#include "base/windows/win.hpp"

namespace base {
namespace {

TEST(WindowsCommandLine, CommandLineToArgvGivesTheArgumentsBack) {
  const std::vector<std::string> args{
      "C:\\Program Files\\Qavira\\Qavira-Messenger.exe",
      "--open-from-site",
      "qavira-desktop-browser:open/mail/en/" + std::string(64, 'a'),
      "",
      "quote \" in the middle",
      "trailing backslash\\",
      "\\\\server\\share\\",
      "back\\\\\"slashes",
      "Удалённая помощь",
  };
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(wide(windowsCommandLine(args)).c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) back.push_back(narrow(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(back, args);
}

}  // namespace
}  // namespace base
