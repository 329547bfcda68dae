#include "remotedesk/windows/capture_windows.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/png.hpp"
#include "testing/windows/desktop_windows.hpp"

namespace remotedesk {
namespace {

using qvtest::pixelAt;

constexpr COLORREF red = RGB(230, 20, 20), blue = RGB(20, 40, 220), green = RGB(10, 200, 60),
                   black = RGB(0, 0, 0);

// A window at (200, 150)-(520, 390): a green band 40 px high over a red left half and a blue
// right half.
void paintKnown(HDC dc, const RECT& c) {
  auto fillRect = [dc](RECT r, COLORREF col) {
    HBRUSH b = CreateSolidBrush(col);
    FillRect(dc, &r, b);
    DeleteObject(b);
  };
  fillRect({0, 40, c.right / 2, c.bottom}, red);
  fillRect({c.right / 2, 40, c.right, c.bottom}, blue);
  fillRect({0, 0, c.right, 40}, green);
}

TEST(GdiCapture, ReadsAWindowOfKnownPixelsWithThePointerDrawnIn) {
  auto made = newGDICap();
  ASSERT_TRUE(made) << made.error().text();
  Capturer& cap = **made;

  // The test's own cursor, a black 24 x 24 square whose hot spot is at (4, 6).
  HCURSOR cursor = qvtest::blackCursor(24, 24, 4, 6);
  ASSERT_NE(cursor, nullptr);
  qvtest::TestWindow win({200, 150, 520, 390}, paintKnown, cursor);
  ASSERT_TRUE(win.painted());
  SetCursorPos(420, 300);  // over the blue half
  SetCursor(cursor);
  ASSERT_TRUE(qvtest::pumpUntil([&] {
    CURSORINFO ci{};
    ci.cbSize = sizeof ci;
    return GetCursorInfo(&ci) && ci.hCursor == cursor && (ci.flags & CURSOR_SHOWING) != 0;
  })) << "the test's cursor is the foreground thread's";

  const Frame* f = nullptr;
  auto showsWindow = [&] {
    auto g = cap.Grab();
    if (!g) return false;
    f = *g;
    return pixelAt(*f, 210, 300) == red && pixelAt(*f, 510, 380) == blue &&
           pixelAt(*f, 300, 160) == green && pixelAt(*f, 420 - 4, 300 - 6) == black;
  };
  const bool shown = qvtest::pumpUntil(showsWindow);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(qvtest::writePNG(qvtest::screenshotPath("capture_window.png"), *f));
  ASSERT_TRUE(shown) << "the window and the pointer in the capture";

  EXPECT_EQ(f->W, GetSystemMetrics(SM_CXVIRTUALSCREEN));
  EXPECT_EQ(f->H, GetSystemMetrics(SM_CYVIRTUALSCREEN));
  EXPECT_EQ(f->Stride, 4 * f->W);
  // Window edges: the pixels just outside are not the window's.
  EXPECT_NE(pixelAt(*f, 199, 300), red);
  EXPECT_EQ(pixelAt(*f, 200, 300), red);
  EXPECT_EQ(pixelAt(*f, 519, 300), blue);
  EXPECT_NE(pixelAt(*f, 520, 300), blue);
  EXPECT_EQ(pixelAt(*f, 300, 189), green);
  EXPECT_EQ(pixelAt(*f, 300, 190), red);
  // The pointer: 24 x 24 black from its hot spot's offset, blue around it.
  EXPECT_EQ(pixelAt(*f, 416, 294), black);
  EXPECT_EQ(pixelAt(*f, 439, 317), black);
  EXPECT_EQ(pixelAt(*f, 415, 300), blue);
  EXPECT_EQ(pixelAt(*f, 440, 300), blue);
  EXPECT_EQ(pixelAt(*f, 420, 293), blue);
  EXPECT_EQ(pixelAt(*f, 420, 318), blue);

  // Without a pointer showing, the same place shows the window.
  SetCursor(nullptr);
  ASSERT_TRUE(qvtest::pumpUntil([&] {
    auto g = cap.Grab();
    return g && pixelAt(**g, 420, 300) == blue;
  }));

  cap.Close();
  cap.Close();  // idempotent
  DestroyCursor(cursor);
}

TEST(GdiCapture, OneMonitorTheSizeOfTheScreenAndItsChoice) {
  // The host's connection thread makes, uses and closes the capturer.
  std::thread([] {
    auto made = newGDICap();
    ASSERT_TRUE(made) << made.error().text();
    auto* mm = dynamic_cast<MultiMonitor*>(made->get());
    ASSERT_NE(mm, nullptr);
    const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
    ASSERT_GT(cx, 0);
    const Rect screen{0, 0, cx, cy};
    EXPECT_EQ(mm->Monitors(), std::vector<Rect>{screen});
    EXPECT_EQ(screens(0, 0), std::vector<Rect>{screen});

    for (int choice : {0, 1, 2, -1, 65535}) {
      SCOPED_TRACE(choice);
      mm->SetMonitor(choice);
      auto f = (*made)->Grab();
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_EQ((*f)->W, cx);
      EXPECT_EQ((*f)->H, cy);
      Mapping m = mm->Mapping();
      EXPECT_EQ(m.OffX, 0);
      EXPECT_EQ(m.OffY, 0);
      EXPECT_EQ(m.VirtW, cx);
      EXPECT_EQ(m.VirtH, cy);
    }
    (*made)->Close();
  }).join();
}

}  // namespace
}  // namespace remotedesk
