#include "base/winpath.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(WindowsPaths, CleanAndAbsolute) {
  const struct {
    const char* in;
    const char* clean;
    bool absolute;
  } cases[] = {
      {R"(C:\Users\Ann\)", R"(C:\Users\Ann)", true},
      {"c:/a/./b//c/../d", R"(c:\a\b\d)", true},
      {R"(C:\..\a)", R"(C:\a)", true},
      {R"(C:a\..\..\b)", R"(C:..\b)", false},
      {R"(\\srv\share\x\..\y)", R"(\\srv\share\y)", true},
      {R"(\\srv\share)", R"(\\srv\share)", true},
      {R"(\\.\pipe\x)", R"(\pipe\x)", false},
      {R"(\rooted\no\volume)", R"(\rooted\no\volume)", false},
      {R"(relative\.\x)", R"(relative\x)", false},
      {"", ".", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanWindowsPath(c.in), c.clean) << c.in;
    EXPECT_EQ(isAbsWindowsPath(c.in), c.absolute) << c.in;
  }
}

}  // namespace
}  // namespace base
