// The web view that the Messenger embeds, behind the operations the Messenger uses. The Windows
// implementation (`newChromium`) embeds Microsoft Edge WebView2 through its loader library; the
// Messenger runs on without a web view when the loader or the runtime is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace webview {

// WebView2 permission kinds and states that the Messenger decides on.
inline constexpr int permissionMicrophone = 1;
inline constexpr int permissionCamera = 2;
inline constexpr int permissionClipboardRead = 6;
inline constexpr int permissionDefault = 0;  // the runtime decides, normally by asking
inline constexpr int permissionAllow = 1;
inline constexpr int permissionDeny = 2;

// Who may be granted an allowed permission. Either may be absent.
struct permissionRules {
  // Is the requesting address first-party (granted without asking)?
  std::function<bool(std::string_view address)> sourceAllowed;
  // May the user be asked for `kind` by the requesting address?
  std::function<bool(int kind, std::string_view address)> promptAllowed;
};

// The state set on a permission request whose kind has the stored state `stored`. An allowed
// kind stays allowed for a first-party requester; for another, it becomes a question to the
// user that is not remembered (when the prompt rule accepts it and `askWithoutSaving`, which
// keeps the answer out of the profile, succeeds), else a denial.
int permissionState(int stored, int kind, std::string_view address, const permissionRules& rules,
                    const std::function<bool()>& askWithoutSaving);

// What the web view tells its owner. Each callback may be absent and is then not called; all
// run on the UI thread.
struct Callbacks {
  // A string message posted by the document at `source`.
  std::function<void(const std::string& source, const std::string& text)> message;
  // A top-level navigation started (its id, and whether the id could be read).
  std::function<void(std::uint64_t id, bool idValid)> navigationStarting;
  // A top-level navigation completed; `success` is false when it could not be read.
  std::function<void(std::uint64_t id, bool idValid, bool success)> navigationCompleted;
  // The top document's address changed.
  std::function<void()> sourceChanged;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Before Embed: the user data folder (empty: the roaming application data folder joined with
  // the program file's name), the callbacks, the permission rules and the state of each
  // permission kind that the owner decides on (others are left to the browser).
  virtual void Configure(std::string dataPath, Callbacks callbacks, const permissionRules& rules,
                         std::map<int, int> permissions) = 0;
  // Creates the browser inside `parent` (a window handle) and waits until it is ready; false
  // when it cannot be embedded (the reason is logged) or the thread's quit message came first
  // (`QuitWhileEmbedding` then tells, and the quit message is posted again).
  virtual bool Embed(void* parent) = 0;
  virtual bool QuitWhileEmbedding() const = 0;
  // Switches the developer tools and the status bar off; false when the settings could not be
  // read.
  virtual bool HideDeveloperTools() = 0;
  // A top-level navigation.
  virtual void Navigate(std::string_view address) = 0;
  // A script run at the creation of every document.
  virtual void Init(std::string_view script) = 0;
  // A script run in the current top document; its result is ignored.
  virtual void Eval(std::string_view script) = 0;
  // Fits the browser to its parent's client area.
  virtual void Resize() = 0;
  // The top document's address.
  virtual base::Result<std::string> GetSource() = 0;
  // Moves the keyboard focus into the page, or, before the browser exists, as soon as it does.
  virtual void Focus() = 0;
};

// The error of a loader that could be found neither on disk nor in memory; the memory error
// stays reachable as its cause.
base::Error loaderError(const base::Error& disk, const base::Error& memory);
// The log line of a failed embedding attempt.
std::string embedErrorLine(const base::Error& e);

}  // namespace webview
