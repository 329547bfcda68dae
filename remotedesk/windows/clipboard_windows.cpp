#include "remotedesk/windows/clipboard_windows.hpp"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "base/windows/win.hpp"
#include "remotedesk/clip_text.hpp"

namespace remotedesk {

namespace {

// Closes the clipboard that the current thread opened.
struct openedClipboard {
  ~openedClipboard() { CloseClipboard(); }
};

}  // namespace

std::optional<std::string> winClip::Poll() {
  const std::uintptr_t seq = GetClipboardSequenceNumber();
  std::uintptr_t prev;
  {
    std::lock_guard lock(mu_);
    prev = std::exchange(lastSeq_, seq);
  }
  if (seq == prev) return std::nullopt;
  auto text = readClipboardText();
  if (!text || text->empty()) return std::nullopt;
  return text;
}

void winClip::Write(const std::string& text) {
  writeUntil(text, base::Stop());
}

void winClip::writeUntil(const std::string& text, const base::Stop& stop) {
  if (!queueWrite_ || stop.raised()) return;
  queueWrite_(text, stop);
}

bool openClipboard(HWND owner) {
  for (int attempt = 0;; ++attempt) {
    if (OpenClipboard(owner)) return true;
    if (attempt == 9) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> readClipboardText() {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT) || !openClipboard(nullptr)) return std::nullopt;
  openedClipboard opened;
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (data == nullptr) return std::nullopt;
  const void* p = GlobalLock(data);
  if (p == nullptr) return std::nullopt;
  std::string text = clipBlockText(p, GlobalSize(data));
  GlobalUnlock(data);
  return text;
}

void writeClipboardText(HWND owner, const std::string& text, const base::Stop& stop) {
  const std::u16string units = clipBlockUnits(text);
  if (!openClipboard(owner)) return;
  openedClipboard opened;
  if (stop.raised()) return;
  EmptyClipboard();
  const std::size_t bytes = (units.size() + 1) * sizeof(char16_t);
  base::GlobalMemory block(GlobalAlloc(GMEM_MOVEABLE, bytes));
  if (!block) return;
  void* p = GlobalLock(block.get());
  if (p == nullptr) return;
  std::memcpy(p, units.c_str(), bytes);
  GlobalUnlock(block.get());
  // After a successful set the clipboard owns the block.
  if (SetClipboardData(CF_UNICODETEXT, block.get()) != nullptr) block.release();
}

}  // namespace remotedesk
