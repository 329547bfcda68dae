// Command-line plumbing of qvremote: one table of options per mode, and the JSON lines it prints.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace qvremote {

struct Option {
  std::string_view name;   // "--listen"
  std::string_view value;  // what the value stands for ("ADDR"); empty for a flag
  bool repeat = false;     // may be given more than once
  std::string_view help;
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>, std::less<>> values;  // a flag has one ""

  bool has(std::string_view name) const { return values.contains(name); }
  std::string get(std::string_view name, std::string_view fallback = "") const;
  const std::vector<std::string>& all(std::string_view name) const;
};

struct Mode {
  std::string_view name;
  std::string_view positional;  // names of the positional arguments, for the usage line
  std::size_t positionals = 0;  // how many there must be
  std::vector<Option> options;
  std::string_view help;
  std::function<int(const Args&)> run;
};

// Parses the arguments after the mode's name against its table.
base::Result<Args> parseArgs(const Mode& mode, std::span<char* const> argv);
std::string usage(const Mode& mode);

// Number parsing for option values; errors name the option.
base::Result<int> intValue(std::string_view option, std::string_view text, int min, int max);
base::Result<std::pair<int, int>> sizeValue(std::string_view option, std::string_view text);  // WxH
base::Result<std::pair<int, int>> pointValue(std::string_view option,
                                             std::string_view text);  // X,Y
base::Result<double> secondsValue(std::string_view option, std::string_view text);

// Prints one JSON object on a line of its own with "event" first; any thread.
void emit(std::string_view event, base::Json fields = base::Json::object());
// A usage or start-up problem, on standard error.
int usageError(const Mode& mode, const std::string& text);

}  // namespace qvremote
