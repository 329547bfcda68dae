#include "remotedesk/monitors.hpp"

#include <gtest/gtest.h>

namespace remotedesk {
namespace {

TEST(Monitors, PrimaryFirstThenByLeftAndTopEdge) {
  struct Case {
    const char* what;
    std::vector<monFoundT> found;
    int ox, oy;
    std::vector<Rect> want;
  } cases[] = {
      {"a monitor left of the primary",
       {{{0, 0, 1920, 1080}, true}, {{-1280, 0, 0, 1024}, false}},
       -1280,
       0,
       {{1280, 0, 3200, 1080}, {0, 0, 1280, 1024}}},
      {"the primary is not the leftmost",
       {{{-1920, 0, 0, 1080}, false}, {{1920, 0, 3840, 1080}, false}, {{0, 0, 1920, 1080}, true}},
       -1920,
       0,
       {{1920, 0, 3840, 1080}, {0, 0, 1920, 1080}, {3840, 0, 5760, 1080}}},
      {"same left edge: top to bottom",
       {{{0, 0, 1920, 1080}, true},
        {{1920, 1080, 3200, 2100}, false},
        {{1920, -300, 3200, 724}, false}},
       0,
       -300,
       {{0, 300, 1920, 1380}, {1920, 0, 3200, 1024}, {1920, 1380, 3200, 2400}}},
      {"equal corners keep their order; corners are normalised",
       {{{800, 600, 0, 0}, false}, {{0, 0, 1024, 768}, false}, {{0, 0, 640, 480}, true}},
       0,
       0,
       {{0, 0, 640, 480}, {0, 0, 800, 600}, {0, 0, 1024, 768}}},
      {"no monitors", {}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orderMonitors(c.found, c.ox, c.oy), c.want) << c.what;
  }
}

TEST(Monitors, VirtualDesktopFallsBackToThePrimaryScreen) {
  struct Case {
    screenMetrics m;
    desktopArea want;
  } cases[] = {
      {{-1280, 0, 3200, 1080, 1920, 1080}, {-1280, 0, 3200, 1080}},
      {{100, 50, 0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
      {{0, 0, 1280, 0, 1024, 768}, {0, 0, 1024, 768}},
      {{0, 0, -5, 800, 1024, 768}, {0, 0, 1024, 768}},
      {{0, 0, 1, 1, 1024, 768}, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    desktopArea d = virtualDesktop(c.m);
    EXPECT_EQ(d.X, c.want.X);
    EXPECT_EQ(d.Y, c.want.Y);
    EXPECT_EQ(d.W, c.want.W);
    EXPECT_EQ(d.H, c.want.H);
  }
}

TEST(Monitors, CaptureRegionAndMonitorChoice) {
  // A primary of 1920 x 1080 with a 1280 x 1024 monitor on its left.
  const std::vector<Rect> mons = {{1280, 0, 3200, 1080}, {0, 0, 1280, 1024}};
  const Rect all{0, 0, 3200, 1080};
  struct Case {
    const char* what;
    int w, h, mon;
    Rect want;
  } cases[] = {
      {"all screens", 3200, 1080, 0, all},
      {"the primary", 3200, 1080, 1, {1280, 0, 3200, 1080}},
      {"the last monitor", 3200, 1080, 2, {0, 0, 1280, 1024}},
      {"beyond the count", 3200, 1080, 3, all},
      {"below 0", 3200, 1080, -1, all},
      {"a monitor partly off the desktop is cut", 2000, 1080, 1, {1280, 0, 2000, 1080}},
      {"an unplugged monitor shows all screens", 1280, 1024, 1, {0, 0, 1280, 1024}},
  };
  for (const Case& c : cases) EXPECT_EQ(captureRegion(c.w, c.h, mons, c.mon), c.want) << c.what;

  struct Choice {
    int index;
    std::size_t count;
    int want;
  } choices[] = {{-1, 2, 0}, {0, 2, 0}, {1, 2, 1}, {2, 2, 2}, {3, 2, 0}, {65535, 2, 0}, {1, 0, 0}};
  for (const Choice& c : choices) {
    EXPECT_EQ(monitorChoice(c.index, c.count), c.want) << c.index << " of " << c.count;
  }
}

}  // namespace
}  // namespace remotedesk
