// qvrelay's settings: from a configuration file, the environment and the command line, in
// rising precedence.
//
// The file holds "name = value" lines ('#' begins a comment); the environment variable of a
// setting is QVRELAY_ and its name in capitals with '_' for '-' (QVRELAY_LISTEN); the command
// line gives "--name value". The relay keys themselves are never a setting: they come from the
// file that relay-key-file names, or else from the environment variable QV_RELAY_KEY.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qvrelay {

struct Settings {
  std::string listen = ":443";
  std::string cert, certKey;  // files; both or neither (then a fresh self-signed certificate)
  std::string relayKeyFile;
  std::string health;  // "host:port" of the health check, empty for none
  std::size_t maxConnections = 1000;
  std::size_t maxPerAddress = 50;
  std::chrono::minutes idle{30};
  std::chrono::seconds seconds{0};  // run this long; 0 until stopped
};

// The names of the settings, for usage texts.
const std::vector<std::string>& settingNames();

// Reads the settings. `env` looks up an environment variable (nothing when unset); `readFile`
// reads the configuration file that "--config" or QVRELAY_CONFIG names.
base::Result<Settings> loadSettings(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& env,
    const std::function<base::Result<std::string>(const std::string&)>& readFile);

// The relay keys of a key file or variable: one per line, blank lines and surrounding white
// space ignored.
std::vector<std::string> keyLines(const std::string& text);

}  // namespace qvrelay
