#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

const Error errSentinel("sentinel");

TEST(Error, SentinelIdentitySurvivesCopiesAndWrapping) {
  Error copy = errSentinel;
  EXPECT_TRUE(copy.is(errSentinel));
  Error same_text("sentinel");
  EXPECT_FALSE(same_text.is(errSentinel)) << "identity, not text, decides";

  Error wrapped = wrap("reading hello", errSentinel);
  EXPECT_EQ(wrapped.text(), "reading hello: sentinel");
  EXPECT_TRUE(wrapped.is(errSentinel));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "sentinel");

  Error outer("session failed", wrap("x", errTimeout));
  EXPECT_TRUE(isTimeout(outer));
  EXPECT_FALSE(outer.is(errSentinel));
}

TEST(Error, JoinKeepsBothReachable) {
  Error other("other");
  Error j = join(errSentinel, other);
  EXPECT_EQ(j.text(), "sentinel\nother");
  EXPECT_TRUE(j.is(errSentinel));
  EXPECT_TRUE(j.is(other));
  EXPECT_FALSE(j.is(errTimeout));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail("odd");
    return v / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().text(), "odd");
}

TEST(Error, SystemErrorsCarryTheSystemText) {
  Error e = errnoError("open", ENOENT);
  EXPECT_EQ(e.text().rfind("open: ", 0), 0u);
  EXPECT_GT(e.text().size(), 6u);
  EXPECT_EQ(e.text().find("error 2"), std::string::npos) << e.text();
}

}  // namespace
}  // namespace base
