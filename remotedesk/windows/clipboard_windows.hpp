// The clipboard bridge: notices changes of the local clipboard and reads its text, and has
// received text written to it by the application's UI thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/stop.hpp"
#include "remotedesk/host.hpp"

namespace remotedesk {

class winClip final : public Clipboard, public ClipboardWriteUntil {
 public:
  // Hands a text to the UI thread, which writes it (writeClipboardText with the main window as
  // owner) unless the stop signal is raised by then. A newer text replaces one still pending.
  using queueFn = std::function<void(std::string text, base::Stop stop)>;

  explicit winClip(queueFn queueWrite) : queueWrite_(std::move(queueWrite)) {}

  // The clipboard's text when it changed since the previous Poll of this bridge and holds
  // non-empty text. The first Poll reports what is there. Any thread.
  std::optional<std::string> Poll() override;
  // writeUntil with a stop signal that is never raised.
  void Write(const std::string& text) override;
  // Queues the text for the UI thread and returns at once; dropped when stop is raised first.
  void writeUntil(const std::string& text, const base::Stop& stop) override;

 private:
  queueFn queueWrite_;
  std::mutex mu_;  // guards lastSeq_
  std::uintptr_t lastSeq_ = 0;
};

// OpenClipboard with up to 10 attempts, 20 ms apart, while another program holds it.
bool openClipboard(HWND owner);

// The clipboard's Unicode text (up to its first NUL, at most 1 Mi units); nothing when it holds
// none or cannot be opened.
std::optional<std::string> readClipboardText();

// Replaces the clipboard's contents with text (up to its first NUL), owned by `owner`. Gives up
// silently when the clipboard stays busy, and writes nothing once stop is raised.
void writeClipboardText(HWND owner, const std::string& text, const base::Stop& stop);

}  // namespace remotedesk
