#include "cli.hpp"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace qvremote {

namespace {

const Option* findOption(const Mode& mode, std::string_view name) {
  for (const Option& o : mode.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

base::Result<std::pair<int, int>> pairValue(std::string_view option, std::string_view text,
                                            char sep, int min) {
  auto at = text.find(sep);
  if (at == std::string_view::npos) {
    return base::fail(std::string(option) + ": expected two numbers separated by '" + sep + "'");
  }
  auto a = intValue(option, text.substr(0, at), min, 65535);
  if (!a) return base::fail(a.error());
  auto b = intValue(option, text.substr(at + 1), min, 65535);
  if (!b) return base::fail(b.error());
  return std::pair{*a, *b};
}

}  // namespace

std::string Args::get(std::string_view name, std::string_view fallback) const {
  auto it = values.find(name);
  return it == values.end() ? std::string(fallback) : it->second.back();
}

const std::vector<std::string>& Args::all(std::string_view name) const {
  static const std::vector<std::string> none;
  auto it = values.find(name);
  return it == values.end() ? none : it->second;
}

base::Result<Args> parseArgs(const Mode& mode, std::span<char* const> argv) {
  Args args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--")) {
      args.positional.emplace_back(a);
      continue;
    }
    std::optional<std::string> inlineValue;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      inlineValue = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
    }
    const Option* o = findOption(mode, a);
    if (!o) return base::fail("unknown option " + std::string(a));
    if (!o->repeat && args.has(o->name)) return base::fail(std::string(a) + " given twice");
    std::string value;
    if (!o->value.empty()) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < argv.size()) {
        value = argv[++i];
      } else {
        return base::fail(std::string(a) + " needs a value (" + std::string(o->value) + ")");
      }
    } else if (inlineValue) {
      return base::fail(std::string(a) + " takes no value");
    }
    args.values[std::string(o->name)].push_back(std::move(value));
  }
  if (args.positional.size() != mode.positionals) {
    return base::fail(mode.positionals == 0 ? "no arguments expected besides options"
                                            : "expected " + std::string(mode.positional));
  }
  return args;
}

std::string usage(const Mode& mode) {
  // Appended piece by piece: GCC 12 warns (wrongly) about `" " + std::string(...)` here.
  std::string out = "usage: qvremote ";
  out.append(mode.name);
  if (!mode.positional.empty()) out.append(" ").append(mode.positional);
  for (const Option& o : mode.options) {
    out.append(" [").append(o.name);
    if (!o.value.empty()) out.append(" ").append(o.value);
    out.append(o.repeat ? "]..." : "]");
  }
  out.append("\n  ").append(mode.help).append("\n");
  for (const Option& o : mode.options) {
    std::string left = "  ";
    left.append(o.name);
    if (!o.value.empty()) left.append(" ").append(o.value);
    left.resize(std::max<std::size_t>(left.size() + 2, 24), ' ');
    out.append(left).append(o.help).append("\n");
  }
  return out;
}

base::Result<int> intValue(std::string_view option, std::string_view text, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return base::fail(std::string(option) + ": expected a whole number from " +
                      std::to_string(min) + " to " + std::to_string(max) + ", not \"" +
                      std::string(text) + "\"");
  }
  return v;
}

base::Result<std::pair<int, int>> sizeValue(std::string_view option, std::string_view text) {
  return pairValue(option, text, 'x', 1);
}

base::Result<std::pair<int, int>> pointValue(std::string_view option, std::string_view text) {
  return pairValue(option, text, ',', 0);
}

base::Result<double> secondsValue(std::string_view option, std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !(v >= 0) || v > 1e6) {
    return base::fail(std::string(option) + ": expected a number of seconds, not \"" +
                      std::string(text) + "\"");
  }
  return v;
}

void emit(std::string_view event, base::Json fields) {
  static std::mutex mu;
  base::Json line;
  line["event"] = std::string(event);
  for (auto& [k, v] : fields.items()) line[k] = std::move(v);
  std::string text = base::encode(line);
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usageError(const Mode& mode, const std::string& text) {
  std::cerr << "qvremote " << mode.name << ": " << text << "\n\n" << usage(mode);
  return 2;
}

}  // namespace qvremote
