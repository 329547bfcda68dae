// The launcher's commands, portable half: the command line and the suite link, the texts of the
// four UI languages, the addresses the browser opens, and the programs started next to the
// launcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// Commands, numbered as the buttons and links use them.
enum class Command { Messenger = 1, Support = 2, Apps = 3, Website = 4 };

// The texts of one UI language, in the window's order.
struct uiCopy {
  std::string_view messenger;
  std::string_view support;
  std::string_view updates;
  std::string_view website;
  std::string_view description;
  std::string_view launchError;
  std::string_view appsError;
  std::string_view websiteError;
};

// The texts of a UI language code ("en", "hy", "ru", "cs"); anything else gives English.
const uiCopy& copyFor(std::string_view locale);

// What a command line asks for.
struct Launch {
  bool valid = false;
  std::optional<Command> command;  // none: show the window
  std::string locale;              // the link's language
};

// The arguments after the program's name: none, or "--open-uri" and a suite link.
Launch parseLaunch(const std::vector<std::string>& args);

// The address that command 3 (apps page) or 4 (website) opens for a language.
std::string addressFor(Command command, std::string_view origin, std::string_view locale);

// The program file that command 1 or 2 starts; empty for the others.
std::string_view programFor(Command command);

}  // namespace launcher
