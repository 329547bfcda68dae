#include "base/url.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

namespace base {
namespace {

// Which part of a URL a text is escaped for; the rules follow RFC 3986.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delimiters, ':' and the IP-literal brackets may stand in a host; '<', '>' and '"' are
    // left alone too so that a host recomposes as it was written.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          return c == '?';
        case Mode::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent:
          return true;
        case Mode::Fragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail("invalid URL escape " + quoted(s.substr(i, 3)));
      }
      unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // In a host only non-ASCII bytes may be escaped (and "%25" that starts an IPv6 zone);
      // in a zone any byte but those that would change the host's meaning.
      if (mode == Mode::Host && v < 0x80 && s.substr(i, 3) != "%25") {
        return fail("invalid URL escape " + quoted(s.substr(i, 3)));
      }
      if (mode == Mode::Zone && s.substr(i, 3) != "%25" && v != ' ' &&
          shouldEscape(v, Mode::Host)) {
        return fail("invalid URL escape " + quoted(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      return fail("invalid character " + quoted(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether `s` is already a valid escaping for `mode`, so that it may be kept as written.
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool containsCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits "scheme:rest"; no scheme when the text does not begin with a valid one.
Status splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + quoted(colonPort) + " after host");
    }
    // RFC 6874: an IPv6 zone, introduced by "%25", may hold escapes of its own.
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), Mode::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + quoted(colonPort) + " after host");
    }
  }
  return unescape(host, Mode::Host);
}

Status parseAuthority(std::string_view authority, URL& u) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  auto info = authority.substr(0, at);
  if (!validUserinfo(info)) return fail("invalid userinfo");
  UserInfo user;
  auto colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::UserPassword);
  if (!name) return fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), Mode::UserPassword);
    if (!password) return fail(password.error());
    user.password = std::move(*password);
  }
  u.user = std::move(user);
  return {};
}

Status setPath(URL& u, std::string_view p) {
  auto path = unescape(p, Mode::Path);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  u.rawPath = escape(u.path, Mode::Path) == p ? "" : std::string(p);
  return {};
}

Status setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Mode::Fragment);
  if (!frag) return fail(frag.error());
  u.fragment = std::move(*frag);
  u.rawFragment = escape(u.fragment, Mode::Fragment) == f ? "" : std::string(f);
  return {};
}

Result<URL> parse(std::string_view raw, bool viaRequest) {
  if (containsCTL(raw)) return fail("invalid control character in URL");
  if (raw.empty() && viaRequest) return fail("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (auto s = splitScheme(raw, u.scheme, rest); !s) return fail(s.error());

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.opaque.assign(rest);
      return u;
    }
    if (viaRequest) return fail("invalid URI for request");
    // "a:b/c" without a valid scheme would read as a scheme when recomposed.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  bool twoSlashes = rest.substr(0, 2) == "//";
  if ((!u.scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///")) && twoSlashes) {
    auto authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto s = parseAuthority(authority, u); !s) return fail(s.error());
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }
  if (auto s = setPath(u, rest); !s) return fail(s.error());
  return u;
}

Error parseError(std::string_view raw, const Error& cause) {
  return wrap("parse " + quoted(raw), cause);
}

}  // namespace

Result<URL> parseURL(std::string_view raw) {
  auto hash = raw.find('#');
  auto u = parse(raw.substr(0, hash), false);
  if (!u) return fail(parseError(raw.substr(0, hash), u.error()));
  if (hash != std::string_view::npos) {
    if (auto s = setFragment(*u, raw.substr(hash + 1)); !s) return fail(parseError(raw, s.error()));
  }
  return u;
}

Result<URL> parseRequestURI(std::string_view raw) {
  auto u = parse(raw, true);
  if (!u) return fail(parseError(raw, u.error()));
  return u;
}

std::string URL::hostname() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return {};
}

std::string URL::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    if (auto p = unescape(rawPath, Mode::Path); p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
    if (auto f = unescape(rawFragment, Mode::Fragment); f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

std::string URL::requestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = escapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

Result<Values> URL::query() const {
  return parseQuery(rawQuery);
}

std::string URL::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += escape(user->username, Mode::UserPassword);
          if (user->password) out += ":" + escape(*user->password, Mode::UserPassword);
          out += "@";
        }
        out += escape(host, Mode::Host);
      }
    }
    std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    // A relative path whose first segment holds ':' needs "./" so as not to read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escapedFragment();
  return out;
}

std::string Values::get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::has(std::string_view key) const {
  return count(key) > 0;
}

std::size_t Values::count(std::string_view key) const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                [&](const Entry& e) { return e.first == key; }));
}

std::size_t Values::distinctKeys() const {
  std::set<std::string_view> keys;
  for (const auto& e : entries_) keys.insert(e.first);
  return keys.size();
}

void Values::add(std::string key, std::string value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

void Values::set(std::string key, std::string value) {
  del(key);
  add(std::move(key), std::move(value));
}

void Values::del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

std::string Values::encode() const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& e : entries_) sorted.push_back(&e);
  // By key, and entries of one key in the order they were added (their order in entries_).
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) {
    return a->first != b->first ? a->first < b->first : std::less<>()(a, b);
  });
  std::string out;
  for (const Entry* e : sorted) {
    if (!out.empty()) out += '&';
    out += queryEscape(e->first) + "=" + queryEscape(e->second);
  }
  return out;
}

Result<Values> parseQuery(std::string_view rawQuery) {
  Values out;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    auto piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) {
      return fail("invalid semicolon separator in query");
    }
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto key = unescape(piece.substr(0, eq), Mode::QueryComponent);
    if (!key) return fail(key.error());
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1),
                          Mode::QueryComponent);
    if (!value) return fail(value.error());
    out.add(std::move(*key), std::move(*value));
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  return escape(s, Mode::QueryComponent);
}
Result<std::string> queryUnescape(std::string_view s) {
  return unescape(s, Mode::QueryComponent);
}
std::string pathEscape(std::string_view s) {
  return escape(s, Mode::PathSegment);
}
Result<std::string> pathUnescape(std::string_view s) {
  return unescape(s, Mode::PathSegment);
}

}  // namespace base
