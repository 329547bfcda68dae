// Closing the suite programs that run from one program directory, before the payload tool swaps
// it: they are found by their executable's full path, asked to quit through their own windows,
// and waited for within one bounded time. Remote Support is never closed, and a background
// update closes nothing but the launcher.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/windows/win.hpp"

namespace payload {

// A suite program: its file name, the class of its main window (empty when it has none that may
// be closed) and the message that asks it to quit (0 when none, or registered at run time).
struct suiteProgram {
  std::wstring_view name;
  std::wstring_view windowClass;
  UINT closeMessage = 0;
};

// A running suite program.
struct suiteProcess {
  base::Handle handle;  // may be waited for and asked for its image name
  const suiteProgram* program = nullptr;
  HWND window = nullptr;  // its main window, once found
};

// The three programs, in the table's order.
std::span<const suiteProgram> suitePrograms();

// The full path of a process's executable, or empty.
std::wstring processImage(HANDLE process);

// The suite programs that run from exactly `programDir`, by process id; with an error when the
// walk of the processes failed (what was found until then comes with it).
struct installedProcesses {
  std::map<DWORD, suiteProcess> found;
  std::optional<base::Error> error;
};
installedProcesses installedSuiteProcesses(const base::Path& programDir);

// Asks the programs that run from `programDir` to quit and waits for them, at most 7 seconds in
// all. Fails with errSuiteCouldNotClose, errRemoteSupportRunning or errChildAppRunning.
base::Status closeInstalledSuite(const base::Path& programDir, bool background);

}  // namespace payload
