/*
 * Checks the helpers that create and recognise nine-digit addresses, and those that format, clean
 * and shorten text. The larger tests run a table of inputs through one function and print the
 * input on failure, which tells the rows apart. No state passes between tests, so they can run in
 * any order.
 */
#include "remotedesk/address.hpp"

#include <gtest/gtest.h>

#include <set>

namespace remotedesk {
namespace {

TEST(Address, NewAddressesAreNineDigitsWithoutLeadingZero) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto a = newAddress();
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_TRUE(isAddress(*a)) << *a;
    seen.insert(*a);
  }
  // Nine digits with a first digit of 1 to 9 give 900 million values, so 500 random draws should
  // almost never repeat. The bound still tolerates nine repeats (491 distinct).
  EXPECT_GT(seen.size(), 490u) << "addresses must be random";
}

TEST(Address, NewIDIsSixteenLowerHexCharacters) {
  auto a = newID(), b = newID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST(Address, IsAddressCountsOnlyTheDigits) {
  struct Case {
    const char* text;
    bool address;
  } cases[] = {
      {"832033172", true},
      {"832 033 172", true},
      {"  832 033 172  ", true},
      {"832-033-172", true},
      {"032 033 172", false},
      {"83 203 317", false},
      {"8320331720", false},
      {"", false},
      {"\uFF18\uFF13\uFF12\uFF10\uFF13\uFF13\uFF11\uFF17\uFF12", false},  // full-width digits
  };
  for (const Case& c : cases) EXPECT_EQ(IsAddress(c.text), c.address) << c.text;
  EXPECT_FALSE(isAddress("832 033 172")) << "isAddress takes the bare digits";
  EXPECT_EQ(digitsOnly("a1-2 \uFF133x\xFF"
                       "4"),
            "1234");
}

TEST(Address, FmtAddressGroupsInThrees) {
  EXPECT_EQ(fmtAddress("832033172"), "832 033 172");
  EXPECT_EQ(fmtAddress("032033172"), "032033172");
  EXPECT_EQ(fmtAddress("832 033 172"), "832 033 172");
  EXPECT_EQ(fmtAddress("hello"), "hello");
}

TEST(Address, Itoa) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(-42), "-42");
  EXPECT_EQ(itoa(832033172), "832033172");
}

TEST(Address, CleanName) {
  std::string sixty(60, 'x');
  // The cut to 48 characters comes before trimming: 5 spaces and 43 letters fill it, and trimming
  // then leaves the 43 letters.
  std::string spaced = "     " + std::string(55, 'y');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Ann\u202E\tLee  ", "AnnLee"},
      {"\x01\x02\t\r\n\x7F", "?"},
      {"", "?"},
      {"   ", "?"},
      {sixty, std::string(48, 'x')},
      {spaced, std::string(43, 'y')},
      {"Ann Lee", "Ann Lee"},
      {"A\xFF"
       "B\xC3",
       "AB"},                                                  // invalid bytes
      {"\u2066Bo\u2069\u202A\u202B\u202C\u202D\uFFFD", "Bo"},  // isolates, embeddings, U+FFFD
      {"\u00A0\u3000Zo\u00E9\u2003", "Zo\u00E9"},              // Unicode spaces trimmed
      {std::string(50, '\x01') + "Bob", "Bob"},                // dropped characters do not count
      {"\u0416\u4E2D\U0001F600", "\u0416\u4E2D\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanName(c.in), c.out) << c.in;
  // 48 characters, not bytes.
  std::string cyr;
  for (int i = 0; i < 50; ++i) cyr += "\u0416";
  EXPECT_EQ(cleanName(cyr).size(), 96u);
}

// The limit n counts bytes, and a character that would cross it is left out whole: x and a 4-byte
// emoji make 5 bytes, so a limit of 4 leaves x.
TEST(Address, TruncUTF8CutsAtCharacterBoundaries) {
  const std::string anb = "a\u00F1b";  // 4 bytes
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {anb, 2, "a"},
      {anb, 3, "a\u00F1"},
      {anb, 4, anb},
      {anb, 0, ""},
      {"x\U0001F600", 4, "x"},
      {"a\xFF"
       "bcd",
       3, "a"},                 // ends before an invalid byte
      {"\xFF", 5, "\xFF"},      // short enough: returned as it is
      {"ab\xE2\x82", 3, "ab"},  // a cut-off sequence
  };
  for (const Case& c : cases) EXPECT_EQ(truncUTF8(c.in, c.n), c.out) << c.in << " to " << c.n;
}

TEST(Address, ClipTextKeepsOneMebibyte) {
  std::string exact(maxClipBytes, 'a');
  EXPECT_EQ(clipText(exact), exact);
  // One byte over the limit: the last character takes two bytes, so both go and the result ends
  // one byte below the limit.
  std::string over = std::string(maxClipBytes - 1, 'a') + "\u00F1";
  EXPECT_EQ(clipText(over), std::string(maxClipBytes - 1, 'a'));
}

}  // namespace
}  // namespace remotedesk
