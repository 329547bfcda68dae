/*
 * Sends input events through the injector to the live desktop and checks the result by the
 * cursor's position and by the messages a test window receives. The fixture reads the virtual
 * screen's size once, and its helpers hand that size on with the event and its mapping. Input
 * arrives asynchronously, so the tests pump messages until the awaited position or key turns up
 * before they look further.
 */
#include "remotedesk/windows/inject_windows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/windows/desktop_windows.hpp"

namespace remotedesk {
namespace {

bool cursorAt(int x, int y) {
  POINT p;
  return GetCursorPos(&p) && p.x == x && p.y == y;
}

class WinInjector : public testing::Test {
 protected:
  void SetUp() override {
    cx = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    cy = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    // The test window below reaches to (400, 300), so a smaller desktop has to stop the test here.
    ASSERT_GT(cx, 400);
    ASSERT_GT(cy, 300);
  }
  void inject(Input ev, Mapping m) { EXPECT_TRUE(inj.Inject(ev, cx, cy, m)); }
  void inject(Input ev) { inject(ev, {0, 0, cx, cy}); }
  void moveTo(int x, int y) { inject({.Kind = inputMove, .X = x, .Y = y}); }

  winInjector inj;
  int cx = 0, cy = 0;
};

TEST_F(WinInjector, AbsoluteMovesLandWhereAsked) {
  struct Case {
    int x, y;
    Mapping m;
    int wantX, wantY;
  } cases[] = {
      {250, 180, {}, 250, 180},
      {0, 0, {}, 0, 0},
      {20, 30, {100, 120, 0, 0}, 120, 150},  // a picture that starts at (100, 120)
  };
  for (const Case& c : cases) {
    // The desktop's size is known only at run time, so the table holds just the offsets: (20, 30)
    // with offset (100, 120) lands on (120, 150).
    Mapping m = c.m;
    m.VirtW = cx;
    m.VirtH = cy;
    inject({.Kind = inputMove, .X = c.x, .Y = c.y}, m);
    EXPECT_TRUE(qvtest::pumpUntil([&] { return cursorAt(c.wantX, c.wantY); }))
        << c.wantX << "," << c.wantY;
  }
  // The far corner of the desktop.
  moveTo(cx - 1, cy - 1);
  EXPECT_TRUE(qvtest::pumpUntil([&] { return cursorAt(cx - 1, cy - 1); }));
  // A move that cannot be mapped is dropped.
  EXPECT_TRUE(inj.Inject({.Kind = inputMove, .X = 5, .Y = 5}, 1, 1, {0, 0, 1, 1}));
  // Inject returns true for the dropped move as well, so the unmoved cursor is what shows the
  // drop.
  EXPECT_TRUE(qvtest::pumpUntil([&] { return cursorAt(cx - 1, cy - 1); }));
}

TEST_F(WinInjector, ClicksWheelsAndKeysReachTheWindowUnderThePointer) {
  qvtest::TestWindow win({100, 100, 400, 300}, qvtest::fill(RGB(200, 200, 200)));
  ASSERT_TRUE(win.painted());
  moveTo(200, 160);
  ASSERT_TRUE(qvtest::pumpUntil([&] { return cursorAt(200, 160); }));

  inject({.Kind = inputButton, .Button = 0, .Down = true});
  inject({.Kind = inputButton, .Button = 0, .Down = false});
  inject({.Kind = inputButton, .Button = 1, .Down = true});
  inject({.Kind = inputButton, .Button = 1, .Down = false});
  inject({.Kind = inputWheel, .Delta = -120});
  inject({.Kind = inputKey, .Down = true, .VK = 'Q', .Scan = 0x10});
  inject({.Kind = inputKey, .Down = false, .VK = 'Q', .Scan = 0x10});
  inject({.Kind = inputKey, .Down = true, .VK = VK_RIGHT, .Scan = 0x4D, .Extended = true});
  inject({.Kind = inputKey, .Down = false, .VK = VK_RIGHT, .Scan = 0x4D, .Extended = true});
  // The release of VK_RIGHT is injected last, so its arrival means the earlier events were
  // delivered too.
  ASSERT_TRUE(qvtest::pumpUntil([&] { return win.received(WM_KEYUP, VK_RIGHT); }))
      << "the last key reached the window";
  EXPECT_TRUE(qvtest::saveScreen("inject_window.png"));

  std::vector<MSG> got = win.input();
  // A key of 0 matches by message alone, for mouse messages, whose wParam holds button states or
  // the wheel delta.
  auto find = [&](UINT msg, WPARAM key = 0) -> const MSG* {
    for (const MSG& m : got) {
      if (m.message == msg && (key == 0 || m.wParam == key)) return &m;
    }
    return nullptr;
  };
  const MSG* down = find(WM_LBUTTONDOWN);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(LOWORD(down->lParam), 100) << "client x";
  EXPECT_EQ(HIWORD(down->lParam), 60) << "client y";
  EXPECT_NE(find(WM_LBUTTONUP), nullptr);
  EXPECT_NE(find(WM_RBUTTONDOWN), nullptr);
  EXPECT_NE(find(WM_RBUTTONUP), nullptr);
  const MSG* wheel = find(WM_MOUSEWHEEL);
  ASSERT_NE(wheel, nullptr);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel->wParam), -120);
  const MSG* q = find(WM_KEYDOWN, 'Q');
  ASSERT_NE(q, nullptr);
  EXPECT_EQ((q->lParam >> 16) & 0xFF, 0x10) << "scan code";
  EXPECT_NE(find(WM_CHAR, 'q'), nullptr);
  EXPECT_NE(find(WM_KEYUP, 'Q'), nullptr);
  const MSG* right = find(WM_KEYDOWN, VK_RIGHT);
  ASSERT_NE(right, nullptr);
  // Bit 24 tells the arrow key from the numeric keypad's 6, which shares scan code 0x4D.
  EXPECT_NE(right->lParam & (1 << 24), 0) << "extended key";
  const MSG* rightUp = find(WM_KEYUP, VK_RIGHT);
  ASSERT_NE(rightUp, nullptr);
  EXPECT_NE(rightUp->lParam & (1 << 24), 0) << "extended key";
}

}  // namespace
}  // namespace remotedesk
