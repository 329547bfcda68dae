// Windows of a test on the (Wine) desktop: a popup window painted by the test that writes down
// the input it receives, and bounded waits that run the calling thread's messages meanwhile.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "remotedesk/frames.hpp"

namespace qvtest {

// Runs the calling thread's messages until done() holds or `limit` passes; done()'s last answer.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

// A topmost popup window without a frame at a place on the screen, owned by the calling thread.
class TestWindow {
 public:
  using painter = std::function<void(HDC dc, const RECT& client)>;
  // Answers a message the test handles itself; true when it did.
  using handler = std::function<bool(UINT msg, WPARAM wp, LPARAM lp)>;

  // Shown, in the foreground and painted once the constructor returns (or the wait gave up:
  // see painted()). `cursor` is the pointer over it; the class's arrow when none. An empty
  // rectangle makes a message-only window, which is never shown.
  TestWindow(RECT screen, painter paint, HCURSOR cursor = nullptr, handler onMessage = nullptr);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  bool painted() const { return painted_; }

  // Input messages received so far (mouse buttons, wheels, keys, characters).
  std::vector<MSG> input() const;
  // True once a message `msg` with (for a key) the virtual key `wp` was received.
  bool received(UINT msg, WPARAM wp) const;

 private:
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

  painter paint_;
  handler onMessage_;
  HCURSOR cursor_;
  HWND hwnd_ = nullptr;
  bool painted_ = false;
  mutable std::mutex mu_;
  std::vector<MSG> input_;
};

// A painter that fills the client area with one colour.
TestWindow::painter fill(COLORREF c);

// A cursor of w x h pixels, all black, with its hot spot at (hotX, hotY); the test owns it.
HCURSOR blackCursor(int w, int h, int hotX, int hotY);

// Writes what the screen shows now, with the pointer, to the screenshot `name` of the build
// (screenshotPath). Captures on the calling thread.
base::Status saveScreen(std::string_view name);

// The pixel (x, y) of a frame as a COLORREF (red in the low byte).
COLORREF pixelAt(const remotedesk::Frame& f, int x, int y);

}  // namespace qvtest
