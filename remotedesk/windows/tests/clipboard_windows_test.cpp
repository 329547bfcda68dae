#include "remotedesk/windows/clipboard_windows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "testing/windows/desktop_windows.hpp"

namespace remotedesk {
namespace {

constexpr UINT msgClipWrite = WM_APP + 8;

void putText(HWND owner, const std::string& text) {
  writeClipboardText(owner, text, base::Stop());
}

// The application's side of a bridge: the pending text under a lock, and its main window, which
// writes it when the posted message arrives (unless its stop signal was raised by then).
class app {
 public:
  app()
      : main({}, nullptr, nullptr,
             [this](UINT msg, WPARAM, LPARAM) {
               if (msg != msgClipWrite) return false;
               std::optional<std::pair<std::string, base::Stop>> p;
               {
                 std::lock_guard lock(mu);
                 p = std::exchange(pending, std::nullopt);
               }
               ++handled;
               if (p && !p->second.raised()) {
                 writeClipboardText(main.hwnd(), p->first, p->second);
                 ++written;
               }
               return true;
             }),
        clip([this](std::string text, base::Stop stop) {
          {
            std::lock_guard lock(mu);
            pending.emplace(std::move(text), std::move(stop));
          }
          ++queued;
          PostMessageW(main.hwnd(), msgClipWrite, 0, 0);
        }) {}

  // Runs the main window's messages until every posted write was handled.
  bool settle() {
    return qvtest::pumpUntil([&] { return handled == queued; });
  }

  std::mutex mu;
  std::optional<std::pair<std::string, base::Stop>> pending;
  int queued = 0, handled = 0, written = 0;
  qvtest::TestWindow main;
  winClip clip;
};

TEST(WinClipboard, TextRoundTrips) {
  app a;
  struct Case {
    const char* what;
    std::string written, read;
  } cases[] = {
      {"ASCII", "plain text", "plain text"},
      {"non-ASCII", "Grüße ☃ 日本語 😀 Ավ Ъ", "Grüße ☃ 日本語 😀 Ավ Ъ"},
      {"line breaks", "one\r\ntwo\n", "one\r\ntwo\n"},
      {"an embedded NUL ends it", std::string("abc\0def", 7), "abc"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    putText(a.main.hwnd(), c.written);
    auto got = readClipboardText();
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.read) << c.what;
  }
  EXPECT_EQ(GetClipboardOwner(), a.main.hwnd());
}

TEST(WinClipboard, ReadsAnOddBlockAndNoTextAsNone) {
  app a;
  ASSERT_TRUE(openClipboard(a.main.hwnd()));
  EmptyClipboard();
  HGLOBAL odd = GlobalAlloc(GMEM_MOVEABLE, 7);  // "abc" and one spare byte, no NUL
  ASSERT_NE(odd, nullptr);
  std::memcpy(GlobalLock(odd), u"abcd", 7);
  GlobalUnlock(odd);
  ASSERT_NE(SetClipboardData(CF_UNICODETEXT, odd), nullptr);
  CloseClipboard();
  EXPECT_EQ(readClipboardText(), "abc");

  // A clipboard with something that is not text.
  ASSERT_TRUE(openClipboard(a.main.hwnd()));
  EmptyClipboard();
  HGLOBAL other = GlobalAlloc(GMEM_MOVEABLE, 4);
  ASSERT_NE(SetClipboardData(RegisterClipboardFormatW(L"Qavira test data"), other), nullptr);
  CloseClipboard();
  EXPECT_EQ(readClipboardText(), std::nullopt);
  EXPECT_FALSE(a.clip.Poll()) << "a change without text";
}

TEST(WinClipboard, PollReportsEachChangeOnce) {
  app a;
  putText(a.main.hwnd(), "before");
  EXPECT_EQ(a.clip.Poll(), "before") << "a new bridge reports what is there";
  EXPECT_EQ(a.clip.Poll(), std::nullopt);

  putText(a.main.hwnd(), "one");
  EXPECT_EQ(a.clip.Poll(), "one");
  EXPECT_EQ(a.clip.Poll(), std::nullopt);
  putText(a.main.hwnd(), "one");
  EXPECT_EQ(a.clip.Poll(), "one") << "the same text copied again is a change";
  putText(a.main.hwnd(), "");
  EXPECT_EQ(a.clip.Poll(), std::nullopt) << "empty text is not reported";
  EXPECT_EQ(a.clip.Poll(), std::nullopt);

  // Each bridge keeps its own sequence number.
  winClip other(nullptr);
  putText(a.main.hwnd(), "two");
  EXPECT_EQ(other.Poll(), "two");
  EXPECT_EQ(a.clip.Poll(), "two");
}

TEST(WinClipboard, WritesGoThroughTheUIThreadUnlessStopped) {
  app a;
  a.clip.Write("written");
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(readClipboardText(), "written");

  // Raised after queuing, before the UI thread got to it: dropped.
  base::Stop ended;
  a.clip.writeUntil("dropped", ended);
  ended.raise();
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(readClipboardText(), "written");

  // Raised before queuing: not even queued.
  const int queued = a.queued;
  a.clip.writeUntil("never", ended);
  EXPECT_EQ(a.queued, queued);

  // Two texts before the UI thread runs: only the second is written.
  const int written = a.written;
  base::Stop live;
  a.clip.writeUntil("first", live);
  a.clip.writeUntil("second", live);
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(a.written, written + 1);
  EXPECT_EQ(readClipboardText(), "second");

  // A stop raised by the time the clipboard is open writes nothing.
  const DWORD seq = GetClipboardSequenceNumber();
  writeClipboardText(a.main.hwnd(), "late", ended);
  EXPECT_EQ(GetClipboardSequenceNumber(), seq);
  EXPECT_EQ(readClipboardText(), "second");

  // A bridge without a UI thread drops what it is given.
  winClip alone(nullptr);
  alone.Write("nowhere");
  EXPECT_EQ(readClipboardText(), "second");
}

TEST(WinClipboard, GivesUpWhileAnotherThreadHoldsIt) {
  app a;
  putText(a.main.hwnd(), "kept");
  // Another program: a window of its own holds the clipboard open until told to let go.
  std::atomic<int> phase{0};  // 1 holding, 2 let go, 3 done
  std::thread holder([&] {
    qvtest::TestWindow other({}, nullptr);
    if (OpenClipboard(other.hwnd())) {
      phase = 1;
      while (phase != 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      CloseClipboard();
    }
    phase = 3;
  });
  struct letGo {
    std::atomic<int>& phase;
    std::thread& t;
    ~letGo() {
      if (phase == 1) phase = 2;
      t.join();
    }
  } release{phase, holder};

  ASSERT_TRUE(qvtest::pumpUntil([&] { return phase != 0; }));
  ASSERT_EQ(phase, 1);
  EXPECT_FALSE(openClipboard(a.main.hwnd()));
  EXPECT_EQ(readClipboardText(), std::nullopt);
  writeClipboardText(a.main.hwnd(), "lost", base::Stop());

  phase = 2;
  ASSERT_TRUE(qvtest::pumpUntil([&] { return phase == 3; }));
  EXPECT_EQ(readClipboardText(), "kept");
  EXPECT_TRUE(openClipboard(a.main.hwnd()));
  CloseClipboard();
}

}  // namespace
}  // namespace remotedesk
