#include "base/url.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

struct ParseCase {
  std::string in{};
  std::string scheme{}, opaque{};
  std::optional<std::string> user{}, password{};
  std::string host{}, hostname{}, port{}, path{}, escapedPath{}, rawQuery{}, fragment{};
  bool forceQuery = false;
  std::string out{};  // toString(); empty means the input itself
};

TEST(URL, ParsesAndRecomposes) {
  const ParseCase cases[] = {
      {.in = "http://www.example.com",
       .scheme = "http",
       .host = "www.example.com",
       .hostname = "www.example.com"},
      {.in = "HTTPS://Example.com/",
       .scheme = "https",
       .host = "Example.com",
       .hostname = "Example.com",
       .path = "/",
       .escapedPath = "/",
       .out = "https://Example.com/"},
      {.in = "http://user:pa%3Ass@host:8080/p?q=1#frag",
       .scheme = "http",
       .user = "user",
       .password = "pa:ss",
       .host = "host:8080",
       .hostname = "host",
       .port = "8080",
       .path = "/p",
       .escapedPath = "/p",
       .rawQuery = "q=1",
       .fragment = "frag"},
      {.in = "http://user@host/",
       .scheme = "http",
       .user = "user",
       .host = "host",
       .hostname = "host",
       .path = "/",
       .escapedPath = "/"},
      {.in = "http://user:@host/",
       .scheme = "http",
       .user = "user",
       .password = "",
       .host = "host",
       .hostname = "host",
       .path = "/",
       .escapedPath = "/"},
      // The last '@' ends the user information.
      {.in = "http://a@b@host/",
       .scheme = "http",
       .user = "a@b",
       .host = "host",
       .hostname = "host",
       .path = "/",
       .escapedPath = "/",
       .out = "http://a%40b@host/"},
      {.in = "http://[fe80::1%25en0]:8080/x",
       .scheme = "http",
       .host = "[fe80::1%en0]:8080",
       .hostname = "fe80::1%en0",
       .port = "8080",
       .path = "/x",
       .escapedPath = "/x"},
      {.in = "http://[::1]/",
       .scheme = "http",
       .host = "[::1]",
       .hostname = "::1",
       .path = "/",
       .escapedPath = "/"},
      {.in = "http://host:/",
       .scheme = "http",
       .host = "host:",
       .hostname = "host",
       .path = "/",
       .escapedPath = "/"},
      {.in = "mailto:someone@example.com", .scheme = "mailto", .opaque = "someone@example.com"},
      {.in = "http://x/file%20one%26two",
       .scheme = "http",
       .host = "x",
       .hostname = "x",
       .path = "/file one&two",
       .escapedPath = "/file%20one%26two"},
      // An escaping that is valid but not the default one is kept as written.
      {.in = "http://x/a%2Fb",
       .scheme = "http",
       .host = "x",
       .hostname = "x",
       .path = "/a/b",
       .escapedPath = "/a%2Fb"},
      {.in = "http://x/a b",
       .scheme = "http",
       .host = "x",
       .hostname = "x",
       .path = "/a b",
       .escapedPath = "/a%20b",
       .out = "http://x/a%20b"},
      {.in = "http://x/?",
       .scheme = "http",
       .host = "x",
       .hostname = "x",
       .path = "/",
       .escapedPath = "/",
       .forceQuery = true},
      {.in = "http://x/?a=1?b",
       .scheme = "http",
       .host = "x",
       .hostname = "x",
       .path = "/",
       .escapedPath = "/",
       .rawQuery = "a=1?b"},
      {.in = "http://x/#a%20b",
       .scheme = "http",
       .host = "x",
       .hostname = "x",
       .path = "/",
       .escapedPath = "/",
       .fragment = "a b"},
      {.in = "http://x/#frag%2Fslash",
       .scheme = "http",
       .host = "x",
       .hostname = "x",
       .path = "/",
       .escapedPath = "/",
       .fragment = "frag/slash"},
      {.in = "file:///etc/hosts",
       .scheme = "file",
       .path = "/etc/hosts",
       .escapedPath = "/etc/hosts"},
      {.in = "http:/no-host", .scheme = "http", .path = "/no-host", .escapedPath = "/no-host"},
      {.in = "//host/p", .host = "host", .hostname = "host", .path = "/p", .escapedPath = "/p"},
      {.in = "/p?a=b#c", .path = "/p", .escapedPath = "/p", .rawQuery = "a=b", .fragment = "c"},
      {.in = "./a:b", .path = "./a:b", .escapedPath = "./a:b"},
      {.in = "", .out = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseURL(c.in);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->user.has_value(), c.user.has_value());
    if (u->user && c.user) {
      EXPECT_EQ(u->user->username, *c.user);
      EXPECT_EQ(u->user->password, c.password);
    }
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->escapedPath(), c.escapedPath);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->forceQuery, c.forceQuery);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->toString(), c.out.empty() ? c.in : c.out);
  }
}

TEST(URL, RejectsMalformedInput) {
  const struct {
    std::string in, error;
  } cases[] = {
      {"http://a b.com/", "invalid character \" \" in host name"},
      {"http://x/%zz", "invalid URL escape \"%zz\""},
      {"http://x/%4", "invalid URL escape \"%4\""},
      {"http://x/p#%g0", "invalid URL escape \"%g0\""},
      {"http://%41.com/", "invalid URL escape \"%41\""},
      {"http://x:8a/", "invalid port \":8a\" after host"},
      {"http://[::1]:x/", "invalid port \":x\" after host"},
      {"http://[::1]a/", "invalid port \"a\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://us er@host/", "invalid userinfo"},
      {"http://x/\x01", "invalid control character in URL"},
      {"http://x/\x7f", "invalid control character in URL"},
      {":foo", "missing protocol scheme"},
      {"1a:b", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseURL(c.in);
    ASSERT_FALSE(u);
    EXPECT_NE(u.error().text().find(c.error), std::string::npos) << u.error().text();
    EXPECT_EQ(u.error().text().rfind("parse \"", 0), 0u) << u.error().text();
  }
}

TEST(URL, ParsesRequestTargets) {
  auto u = parseRequestURI("/qv-desktop-callback?code=a&state=b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "");
  EXPECT_EQ(u->escapedPath(), "/qv-desktop-callback");
  EXPECT_EQ(u->rawQuery, "code=a&state=b");

  // In a request target "//x" is a path, never an authority, and '#' is not special.
  u = parseRequestURI("//evil.example/p#x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "");
  EXPECT_EQ(u->path, "//evil.example/p#x");

  u = parseRequestURI("http://127.0.0.1:5/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "127.0.0.1:5");

  for (const char* bad : {"", "relative/path", "mailto"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRequestURI(bad));
  }
}

TEST(URL, RequestURI) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"http://x", "/"},
      {"http://x/a%20b?q=1#f", "/a%20b?q=1"},
      {"http://x/p?", "/p?"},
      {"mailto:a@b", "a@b"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->requestURI(), c.want) << c.in;
  }
}

TEST(Query, CountsDistinctKeys) {
  auto q = parseQuery("code=a&state=b&code=c&&x=");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->size(), 4u);
  EXPECT_EQ(q->distinctKeys(), 3u);
  EXPECT_EQ(Values().distinctKeys(), 0u);
}

TEST(Query, ParsesStrictly) {
  auto q = parseQuery("a=1&b=x+y%20z&a=3&&c&=v&");
  ASSERT_TRUE(q) << q.error().text();
  std::vector<Values::Entry> got(q->begin(), q->end());
  std::vector<Values::Entry> want = {{"a", "1"}, {"b", "x y z"}, {"a", "3"}, {"c", ""}, {"", "v"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(q->get("a"), "1");
  EXPECT_EQ(q->values("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(q->count("a"), 2u);
  EXPECT_TRUE(q->has("c"));
  EXPECT_FALSE(q->has("missing"));
  EXPECT_EQ(q->get("missing"), "");

  const struct {
    std::string in, error;
  } bad[] = {
      {"a=1;b=2", "invalid semicolon separator in query"},
      {"a;=1", "invalid semicolon separator in query"},
      {"a=%zz", "invalid URL escape \"%zz\""},
      {"a%2=1", "invalid URL escape \"%2\""},
      {"a=%", "invalid URL escape \"%\""},
  };
  for (const auto& c : bad) {
    auto r = parseQuery(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.error);
  }

  auto u = parseURL("https://x/?state=s&code=c");
  ASSERT_TRUE(u);
  auto fromURL = u->query();
  ASSERT_TRUE(fromURL);
  EXPECT_EQ(fromURL->get("code"), "c");
}

TEST(Query, EncodesWithSortedKeys) {
  Values v;
  v.add("view", "mail");
  v.add("redirect_uri", "http://127.0.0.1:5/cb");
  v.add("b", "x y");
  v.add("a", "2");
  v.add("b", "&=");
  v.add("a", "1");
  v.add("c", "\xC3\xA9");
  // Keys in byte order; the values of a key keep the order they were added in.
  EXPECT_EQ(
      v.encode(),
      "a=2&a=1&b=x+y&b=%26%3D&c=%C3%A9&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&view=mail");

  v.set("b", "only");
  EXPECT_EQ(v.values("b"), std::vector<std::string>{"only"});
  v.del("a");
  EXPECT_FALSE(v.has("a"));

  auto back = parseQuery(v.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get("redirect_uri"), "http://127.0.0.1:5/cb");
  EXPECT_EQ(Values().encode(), "");
}

TEST(Query, EscapingHelpers) {
  EXPECT_EQ(queryEscape("a b/c?&=+~"), "a+b%2Fc%3F%26%3D%2B~");
  EXPECT_EQ(pathEscape("a b/c?;"), "a%20b%2Fc%3F%3B");
  EXPECT_EQ(*queryUnescape("a+b%2B"), "a b+");
  EXPECT_EQ(*pathUnescape("a+b%2Fc"), "a+b/c");
  EXPECT_FALSE(queryUnescape("%x"));
  EXPECT_FALSE(pathUnescape("100%"));
}

}  // namespace
}  // namespace base
