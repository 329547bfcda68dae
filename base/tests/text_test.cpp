#include "base/text.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UTF8, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::u32string decoded;
  };
  // A malformed sequence gives one U+FFFD per byte, not one per sequence: the truncated E2 82
  // becomes two. The literal "a\xff" "b" is split because a hex escape takes in all hex digits
  // after it, and b is one.
  const Case cases[] = {
      {"plain", true, U"plain"},
      {"\xc3\xa9t\xc3\xa9", true, U"\u00e9t\u00e9"},
      {"\xf0\x9f\x98\x80", true, U"\U0001F600"},
      {"\xef\xbf\xbd", true, U"\uFFFD"},  // U+FFFD itself is valid
      {"a\xff"
       "b",
       false, U"a\uFFFDb"},                                      // stray byte
      {"\xc0\xaf", false, U"\uFFFD\uFFFD"},                      // overlong '/'
      {"\xed\xa0\x80", false, U"\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe2\x82", false, U"\uFFFD\uFFFD"},                      // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(decodeUTF8(c.in), c.decoded) << c.in;
  }
  // Only the stray FF is rewritten, as EF BF BD; the valid two-byte character after it must
  // survive.
  EXPECT_EQ(toValidUTF8("a\xff\xc3\xa9"), "a\xef\xbf\xbd\xc3\xa9");
}

TEST(UTF16, RoundTripsAndReplacesWhatCannotBeEncoded) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // U+1F600 shows the surrogate arithmetic: less 0x10000 it is 0xF600, whose upper bits 0x3D give
  // D83D and lower ten bits 0x200 give DE00. The NUL row passes its length, since a plain literal
  // would end at the NUL.
  const Case both[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xd5\x80\xd5\xa1\xd5\xa6", u"\u0540\u0561\u0566"},  // Armenian
      {"\xf0\x9f\x98\x80!", u"\xD83D\xDE00!"},              // a surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : both) {
    EXPECT_EQ(toUTF16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(fromUTF16(c.utf16), c.utf8) << c.utf8;
  }
  EXPECT_EQ(toUTF16("a\xff"), u"a\uFFFD");
  // A high surrogate followed by a non-surrogate, and a low one with nothing before it: each is
  // replaced alone and the y between them is kept.
  const char16_t lone[] = {u'x', 0xD800, u'y', 0xDC00};
  EXPECT_EQ(fromUTF16(std::u16string_view(lone, 4)), "x\xef\xbf\xbdy\xef\xbf\xbd");
  const char16_t highAtEnd[] = {u'z', 0xDBFF};
  EXPECT_EQ(fromUTF16(std::u16string_view(highAtEnd, 2)), "z\xef\xbf\xbd");
}

TEST(Text, ReplacesEveryPlaceholder) {
  std::string s = "%%X%% and %%X%%%%X%%";
  replaceAll(s, "%%X%%", "a%%X%%b");  // what is put in is not replaced again
  EXPECT_EQ(s, "a%%X%%b and a%%X%%ba%%X%%b");
  std::string none = "plain";
  replaceAll(none, "%%X%%", "y");
  EXPECT_EQ(none, "plain");
}

TEST(Base64, EncodesAllFourForms) {
  // The bits regroup as 62, 63, 60, 1. The first two values are where the alphabets differ: + and
  // / against - and _.
  const std::string data = "\xfb\xff\x01";
  EXPECT_EQ(base64Encode(data, Base64::Std), "+/8B");
  EXPECT_EQ(base64Encode(data, Base64::URL), "-_8B");
  EXPECT_EQ(base64Encode("f", Base64::Std), "Zg==");
  EXPECT_EQ(base64Encode("fo", Base64::URL), "Zm8=");
  EXPECT_EQ(base64Encode("f", Base64::StdRaw), "Zg");
  EXPECT_EQ(base64Encode("fo", Base64::URLRaw), "Zm8");
  EXPECT_EQ(base64Encode("", Base64::Std), "");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    Base64 kind;
    bool ok;
    std::string want;
  };
  // Spare bits are those left over after the last whole byte. In "Zh==" h is 33, binary 100001, so
  // its low four bits are 0001 and not zero; "Zg==" has g as 32 and passes.
  const Case cases[] = {
      {"Zm9v", Base64::Std, true, "foo"},
      {"Zg==", Base64::Std, true, "f"},
      {"Zm8=", Base64::Std, true, "fo"},
      {"", Base64::Std, true, ""},
      {"Zg", Base64::Std, false, ""},     // missing padding
      {"Zm8", Base64::Std, false, ""},    // missing padding
      {"Zh==", Base64::Std, false, ""},   // spare bits set
      {"Zm9=", Base64::Std, false, ""},   // spare bits set
      {"Zg=", Base64::Std, false, ""},    // short padding
      {"Zg===", Base64::Std, false, ""},  // too much padding
      {"Z===", Base64::Std, false, ""},
      {"Zm9v\n", Base64::Std, false, ""},  // line break
      {"Zm 9v", Base64::Std, false, ""},
      {"Zg==Zg==", Base64::Std, false, ""},  // padding in the middle
      {"-_8B", Base64::Std, false, ""},      // URL alphabet in standard
      {"+/8B", Base64::URL, false, ""},      // standard alphabet in URL
      {"-_8B", Base64::URL, true, "\xfb\xff\x01"},
      {"Zg", Base64::StdRaw, true, "f"},
      {"Zg==", Base64::StdRaw, false, ""},  // padding where none is allowed
      {"Zh", Base64::URLRaw, false, ""},    // spare bits set
      {"Z", Base64::URLRaw, false, ""},     // impossible length
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.text, c.kind);
    EXPECT_EQ(r.has_value(), c.ok) << "'" << c.text << "'";
    // want counts only for rows that must decode; in the others it is a filler.
    if (r && c.ok) {
      EXPECT_EQ(std::string(asText(*r)), c.want) << c.text;
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  // data holds n bytes on pass n, so lengths 0 to 69 cover all three remainders modulo 3, with and
  // without padding.
  for (int n = 0; n < 70; ++n) {
    for (Base64 k : {Base64::Std, Base64::StdRaw, Base64::URL, Base64::URLRaw}) {
      auto back = base64Decode(base64Encode(data, k), k);
      ASSERT_TRUE(back) << n;
      EXPECT_EQ(std::string(asText(*back)), data);
    }
    data += static_cast<char>(n * 37 + 11);
  }
}

TEST(Hex, LowerCaseOutAndEitherCaseIn) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\x10\xff", 4)), "00ab10ff");
  auto d = hexDecode("00AB10fF");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Bytes{0x00, 0xab, 0x10, 0xff}));
  // An odd number of digits, then characters that are not hex digits.
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(UILanguage, ByThePrimaryLanguageOfWindows) {
  // The primary language is the low ten bits of the id: 0x0405, 0x0805 and 0xFC05 all reduce to
  // 0x05. Languages without a translation of their own here fall back to "en".
  const struct {
    std::uint16_t id;
    const char* lang;
  } cases[] = {
      {0x0405, "cs"}, {0x0805, "cs"}, {0xFC05, "cs"},  // Czech; the sublanguage does not count
      {0x0419, "ru"}, {0x0819, "ru"},                  // Russian, Russian (Moldova)
      {0x042B, "hy"},                                  // Armenian
      {0x0409, "en"}, {0x0407, "en"}, {0x040C, "en"},  // English, German, French
      {0x0000, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(uiLanguage(c.id), c.lang) << std::hex << c.id;
}

}  // namespace
}  // namespace base
