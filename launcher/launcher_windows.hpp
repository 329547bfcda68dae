// The launcher on Windows: its commands (programs started next to it, pages opened in the
// browser), its window, and the paths it runs from.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "launcher/launch.hpp"

namespace launcher {

// The UI language of the user's Windows UI language.
std::string windowsLocale();

// The regular file `fileName` next to the launcher (not a link).
base::Result<base::Path> pathFor(std::string_view fileName);

// Starts the Messenger or Remote Support next to the launcher, with no arguments and its own
// folder as the working folder; the launcher does not wait for it.
base::Status openChild(Command command);

// A message box with the exclamation icon, owned by `owner` (or none).
void showFailure(HWND owner, std::string_view text);

// Runs a command; a failure is shown in the language `locale`.
void perform(HWND owner, Command command, std::string_view locale);

// Shows the launcher window until it is closed, looking for suite updates meanwhile. False when
// the process must end at once: a suite setup that the updates started still runs, and the
// launcher does not wait for it.
bool launchWindow(std::string_view locale);

}  // namespace launcher
