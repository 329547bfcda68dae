// The launcher's suite updates on Windows: whether this launcher is the installed suite's (the
// suite's uninstall registration), the update lock between launcher processes, starting the
// verified setup, and the update loop on a thread of its own while the window is open.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/stop.hpp"
#include "base/windows/win.hpp"
#include "launcher/update.hpp"

namespace launcher {

// The uninstall registration of the suite under the current user.
inline constexpr const wchar_t* suiteRegistrationKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QaviraDesktopSuite";
inline constexpr const wchar_t* suiteUpdateMutex = L"Local\\Qavira Desktop Suite Update";

// A plain string value of at most 2048 bytes, up to its first NUL.
base::Result<std::string> suiteRegistryString(HKEY key, const wchar_t* name);

// Whether two Windows paths are equal without regard to case, as the file system compares names.
bool sameWindowsPath(std::string_view a, std::string_view b);

// Whether `exe` is the launcher of the installed suite: registered as this version in the
// suite's install location, a regular file, and reached through no link.
bool isInstalledSuiteLauncher(const base::Path& exe);

// The update lock: held by whoever created the mutex; released by closing it.
base::Handle suiteUpdateLock();

// Starts a setup with arguments in a folder; its wait fails on an exit code other than 0.
// `running` is true while a started setup has not ended.
SetupStarter setupStarter(std::shared_ptr<std::atomic<bool>> running);

// The update loop: an attempt at once and every 600 seconds until cancelled, for a launcher that
// the suite's setup installed. `setupRunning` tells while a setup it started runs.
void runInstalledSuiteUpdates(const base::Stop& cancel,
                              std::shared_ptr<std::atomic<bool>> setupRunning);

// The update loop on a thread of its own.
class BackgroundUpdates {
 public:
  BackgroundUpdates();
  ~BackgroundUpdates();
  BackgroundUpdates(const BackgroundUpdates&) = delete;
  BackgroundUpdates& operator=(const BackgroundUpdates&) = delete;

  // Cancels the loop and waits for its end, a few seconds at most; never while a setup that it
  // started runs, which the launcher leaves running. False when the loop still runs: the process
  // must then end without waiting for it.
  bool stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace launcher
