#include "remotedesk/injection.hpp"

#include <gtest/gtest.h>

namespace remotedesk {
namespace {

struct mouseWant {
  std::int32_t dx, dy;
  std::uint32_t data, flags;
};

TEST(Injection, MovesAreAbsoluteOnTheVirtualDesktop) {
  constexpr std::uint32_t absMove = 0xC001;
  struct Case {
    const char* what;
    Input ev;
    int w, h;
    Mapping m;
    std::optional<mouseWant> want;
  } cases[] = {
      {"the second of two monitors",
       {.Kind = inputMove, .X = 960, .Y = 540},
       1920,
       1080,
       {1920, 0, 3840, 1080},
       mouseWant{49164, 32797, 0, absMove}},
      {"the far corner",
       {.Kind = inputMove, .X = 1919, .Y = 1079},
       1920,
       1080,
       {0, 0, 1920, 1080},
       mouseWant{65535, 65535, 0, absMove}},
      {"a 1 x 1 mapping uses the picture",
       {.Kind = inputMove, .X = 640, .Y = 400},
       1281,
       801,
       {300, 300, 1, 1},
       mouseWant{32767, 32767, 0, absMove}},
      {"a 1 x 1 mapping and picture send nothing",
       {.Kind = inputMove, .X = 0, .Y = 0},
       1,
       1,
       {0, 0, 1, 1},
       std::nullopt},
      {"far beyond a tiny desktop saturates",
       {.Kind = inputMove, .X = 65535, .Y = 65535},
       2,
       2,
       {0, 0, 2, 2},
       mouseWant{2147483647, 2147483647, 0, absMove}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = injectionFor(c.ev, c.w, c.h, c.m);
    ASSERT_EQ(rec.has_value(), c.want.has_value());
    if (!rec) continue;
    EXPECT_EQ(rec->Type, inMouseT);
    EXPECT_EQ(rec->Mi.Dx, c.want->dx);
    EXPECT_EQ(rec->Mi.Dy, c.want->dy);
    EXPECT_EQ(rec->Mi.MouseData, c.want->data);
    EXPECT_EQ(rec->Mi.Flags, c.want->flags);
  }
}

TEST(Injection, ButtonsWheelsAndKeys) {
  struct Case {
    Input ev;
    std::uint32_t type;
    mouseWant mouse;
    keyInput key;
  } cases[] = {
      {{.Kind = inputButton, .Button = 0, .Down = true}, inMouseT, {0, 0, 0, 0x0002}, {}},
      {{.Kind = inputButton, .Button = 0, .Down = false}, inMouseT, {0, 0, 0, 0x0004}, {}},
      {{.Kind = inputButton, .Button = 1, .Down = true}, inMouseT, {0, 0, 0, 0x0008}, {}},
      {{.Kind = inputButton, .Button = 1, .Down = false}, inMouseT, {0, 0, 0, 0x0010}, {}},
      {{.Kind = inputButton, .Button = 2, .Down = true}, inMouseT, {0, 0, 0, 0x0020}, {}},
      {{.Kind = inputButton, .Button = 2, .Down = false}, inMouseT, {0, 0, 0, 0x0040}, {}},
      {{.Kind = inputButton, .Button = 3, .Down = true}, inMouseT, {0, 0, 1, 0x0080}, {}},
      {{.Kind = inputButton, .Button = 3, .Down = false}, inMouseT, {0, 0, 1, 0x0100}, {}},
      {{.Kind = inputButton, .Button = 4, .Down = true}, inMouseT, {0, 0, 2, 0x0080}, {}},
      {{.Kind = inputButton, .Button = 4, .Down = false}, inMouseT, {0, 0, 2, 0x0100}, {}},
      {{.Kind = inputWheel, .Delta = -120}, inMouseT, {0, 0, 0xFFFFFF88, 0x0800}, {}},
      {{.Kind = inputWheel, .Horiz = true, .Delta = 240}, inMouseT, {0, 0, 240, 0x1000}, {}},
      {{.Kind = inputKey, .Down = true, .VK = 0x41, .Scan = 0x1E}, inKeyT, {}, {0x41, 0x1E, 0}},
      {{.Kind = inputKey, .Down = false, .VK = 0x41, .Scan = 0x1E}, inKeyT, {}, {0x41, 0x1E, 2}},
      {{.Kind = inputKey, .Down = true, .VK = 0x2E, .Scan = 0x53, .Extended = true},
       inKeyT,
       {},
       {0x2E, 0x53, 1}},
      {{.Kind = inputKey, .Down = false, .VK = 0x2E, .Scan = 0x53, .Extended = true},
       inKeyT,
       {},
       {0x2E, 0x53, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ev.Encode()));
    auto rec = injectionFor(c.ev, 1920, 1080, {0, 0, 1920, 1080});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Type, c.type);
    if (c.type == inMouseT) {
      EXPECT_EQ(rec->Mi.Dx, 0);
      EXPECT_EQ(rec->Mi.Dy, 0);
      EXPECT_EQ(rec->Mi.MouseData, c.mouse.data);
      EXPECT_EQ(rec->Mi.Flags, c.mouse.flags);
    } else {
      EXPECT_EQ(rec->Ki.VK, c.key.VK);
      EXPECT_EQ(rec->Ki.Scan, c.key.Scan);
      EXPECT_EQ(rec->Ki.Flags, c.key.Flags);
    }
  }

  for (Input ev : {Input{.Kind = inputButton, .Button = 5},
                   Input{.Kind = inputButton, .Button = -1}, Input{.Kind = 0}, Input{.Kind = 9}}) {
    EXPECT_FALSE(injectionFor(ev, 1920, 1080, {0, 0, 1920, 1080})) << int(ev.Kind);
  }
}

}  // namespace
}  // namespace remotedesk
