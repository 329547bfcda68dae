// URLs as RFC 3986 describes them: parsing of absolute and relative references, recomposition,
// strict query parsing, query encoding and the escaping helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace base {

// Ordered query parameters; a key may repeat.
class Values {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `key`, or empty.
  std::string get(std::string_view key) const;
  std::vector<std::string> values(std::string_view key) const;
  bool has(std::string_view key) const;
  std::size_t count(std::string_view key) const;
  // How many different keys there are.
  std::size_t distinctKeys() const;
  void add(std::string key, std::string value);
  // Replaces every value of `key` with `value`.
  void set(std::string key, std::string value);
  void del(std::string_view key);

  // "k=v&k2=v2" with keys in ascending byte order; the values of one key keep their order.
  std::string encode() const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Strict: a bad escape or a ';' separator fails; '+' is a space; empty pieces are skipped.
Result<Values> parseQuery(std::string_view rawQuery);

struct UserInfo {
  std::string username;
  std::optional<std::string> password;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of a non-hierarchical form, as in "mailto:x@y"
  std::optional<UserInfo> user;
  std::string host;     // host or host:port; an IPv6 address keeps its brackets
  std::string path;     // decoded
  std::string rawPath;  // the escaped path as written, kept only when it differs from the default
  bool forceQuery = false;  // a '?' with nothing after it
  std::string rawQuery;     // without the '?'
  std::string fragment;     // decoded
  std::string rawFragment;  // like rawPath, for the fragment
  bool omitHost = false;    // "file:///x": the empty authority is dropped when recomposed

  // The host without port and brackets.
  std::string hostname() const;
  // The port digits, or empty.
  std::string port() const;
  std::string escapedPath() const;
  std::string escapedFragment() const;
  bool isAbs() const { return !scheme.empty(); }
  // The escaped path (or opaque part) and query, as in a request line.
  std::string requestURI() const;
  // Strict parsing of rawQuery.
  Result<Values> query() const;
  std::string toString() const;
};

// Parses an absolute or relative reference, with a fragment after '#'.
Result<URL> parseURL(std::string_view raw);
// Parses the target of a request line: absolute, or a path beginning with '/'; no fragment.
Result<URL> parseRequestURI(std::string_view raw);

// Escaping for one query key or value: ' ' becomes '+'.
std::string queryEscape(std::string_view s);
Result<std::string> queryUnescape(std::string_view s);
// Escaping for one path segment ('/' is escaped too).
std::string pathEscape(std::string_view s);
Result<std::string> pathUnescape(std::string_view s);

}  // namespace base
