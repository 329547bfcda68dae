// Windows command lines: the arguments of a program joined so that the program's own parsing
// (CommandLineToArgvW and the C runtime's) gives them back unchanged.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace base {

// One argument, quoted when it is empty or holds white space or quotes.
std::string quoteWindowsArg(std::string_view arg);
// The arguments quoted and joined by single spaces.
std::string windowsCommandLine(std::span<const std::string> args);

}  // namespace base
