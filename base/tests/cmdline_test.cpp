#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cmdline.hpp"

namespace base {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  const struct {
    const char* arg;
    const char* want;
  } cases[] = {
      {"--background", "--background"},
      {"", "\"\""},
      {"C:\\Program Files\\Qavira\\Qavira-Messenger.exe",
       "\"C:\\Program Files\\Qavira\\Qavira-Messenger.exe\""},
      {"a\\b", "a\\b"},                      // backslashes alone stay
      {"say \"hi\"", "\"say \\\"hi\\\"\""},  // quotes escaped
      {"dir with\\", "\"dir with\\\\\""},    // a final backslash doubled before the quote
      {"x\\\"y", "\"x\\\\\\\"y\""},          // backslash before a quote: 2n+1
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.arg), c.want) << c.arg;
  const std::vector<std::string> args{"--open-from-site", "qavira-desktop-update:open/chat/en"};
  EXPECT_EQ(windowsCommandLine(args), "--open-from-site qavira-desktop-update:open/chat/en");
}

}  // namespace
}  // namespace base
