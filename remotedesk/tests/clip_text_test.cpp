/*
 * Checks the conversion between UTF-16 clipboard memory and UTF-8 text in both directions. Reading
 * tests wrap their units in a block, which passes clipBlockText an address and a byte count.
 * Writing tests compare the result of clipBlockUnits directly.
 */
#include "remotedesk/clip_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace remotedesk {
namespace {

// A clipboard block of exactly these bytes, at an odd address so that alignment is not assumed.
struct block {
  std::vector<char> mem;
  block(std::u16string_view units, std::size_t extraBytes = 0)
      : mem(1 + 2 * units.size() + extraBytes, 'x') {
    std::memcpy(mem.data() + 1, units.data(), 2 * units.size());
  }
  std::string text() const { return clipBlockText(mem.data() + 1, mem.size() - 1); }
};

// Two bytes make a unit, so abc and one extra byte are 7 bytes holding 3 units. A lone surrogate
// has no UTF-8 form and reads as U+FFFD, the bytes EF BF BD.
TEST(ClipText, ReadsUnitsUpToTheFirstNul) {
  struct Case {
    const char* what;
    std::u16string units;
    std::size_t extraBytes;
    std::string want;
  } cases[] = {
      {"terminated", u"hello\0", 0, "hello"},
      {"non-ASCII and a surrogate pair", u"Grüße ☃ 😀\0", 0, "Grüße ☃ 😀"},
      {"an embedded NUL ends the text", std::u16string(u"abc\0def\0", 8), 0, "abc"},
      {"no NUL: all units", u"abc", 0, "abc"},
      {"an odd size rounds down", u"abc", 1, "abc"},
      {"one byte is no unit", u"", 1, ""},
      {"empty", u"", 0, ""},
      {"a lone surrogate", std::u16string(1, char16_t{0xD800}) + u"x", 0, "\xEF\xBF\xBDx"},
  };
  for (const Case& c : cases) EXPECT_EQ(block(c.units, c.extraBytes).text(), c.want) << c.what;
}

TEST(ClipText, ReadsAtMostOneMebiUnit) {
  std::u16string big(maxClipUnits + 5, u'a');
  // The first unit past the limit differs from the rest, so reading one too many would show.
  big[maxClipUnits] = u'b';
  EXPECT_EQ(block(big).text(), std::string(maxClipUnits, 'a'));
}

TEST(ClipText, WritesUnitsBeforeTheFirstNul) {
  EXPECT_EQ(clipBlockUnits("hello"), u"hello");
  EXPECT_EQ(clipBlockUnits("Grüße 😀"), u"Grüße 😀");
  // The explicit length carries the NUL into the string; built from the bare literal, it would end
  // before it.
  EXPECT_EQ(clipBlockUnits(std::string("ab\0cd", 5)), u"ab");
  EXPECT_EQ(clipBlockUnits(std::string("\0cd", 3)), u"");
  EXPECT_EQ(clipBlockUnits(""), u"");
}

}  // namespace
}  // namespace remotedesk
