#include "messenger/notify.hpp"

#include <array>
#include <cstdio>

#include "base/text.hpp"
#include "messenger/launch.hpp"
#include "qvsound/sound.hpp"

namespace messenger {
namespace {

constexpr std::array<std::string_view, 6> kindNames = {"voice", "video", "class",
                                                       "chat",  "mail",  "missed"};

bool latin1Control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool bidiFormatting(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Unicode white space: the ASCII spaces, NEL, no-break space and the space separators of
// categories Zs, Zl and Zp.
bool whiteSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimmed(const std::u32string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && whiteSpace(s[b])) ++b;
  while (e > b && whiteSpace(s[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) base::appendUTF8(out, s[i]);
  return out;
}

}  // namespace

std::optional<notifyKind> kindOfName(std::string_view name) {
  for (std::size_t i = 0; i < kindNames.size(); ++i) {
    if (kindNames[i] == name) return static_cast<notifyKind>(i);
  }
  return std::nullopt;
}

std::string_view kindWord(const notifyWords& w, notifyKind k) {
  switch (k) {
    case notifyKind::voice:
      return w.voice;
    case notifyKind::video:
      return w.video;
    case notifyKind::class_:
      return w.class_;
    case notifyKind::chat:
      return w.chat;
    case notifyKind::mail:
      return w.mail;
    case notifyKind::missed:
      return w.missed;
  }
  return w.chat;
}

bool validNoticeID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::string cleanLine(std::string_view text, std::size_t limit) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = base::decodeRune(text, pos);
    if (c == base::kReplacementChar || latin1Control(c) || bidiFormatting(c)) c = ' ';
    if (whiteSpace(c)) {
      if (out.empty() || whiteSpace(out.back())) continue;
      c = ' ';
    }
    if (out.size() >= limit) return trimmed(out) + "\u2026";
    out.push_back(c);
  }
  return trimmed(out);
}

std::optional<notice> parseNotice(std::string_view kind, std::string_view id, std::string_view from,
                                  std::string_view title, std::string_view url) {
  const auto k = kindOfName(kind);
  if (!k || !validNoticeID(id)) return std::nullopt;
  if (!url.empty() && !firstPartyDesktopURL(url)) return std::nullopt;
  return notice{*k,
                std::string(id),
                cleanLine(from, fromLimit),
                cleanLine(title, titleLimit),
                std::string(url),
                false};
}

std::string jsString(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::decodeRune(text, pos);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x2028 || c == 0x2029 || c == '<' || c == '>') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else {
      base::appendUTF8(out, c);
    }
  }
  return out + "\"";
}

std::string dispatchScript(std::string_view name, std::string_view id, std::string_view url) {
  std::string s =
      "window.dispatchEvent(new CustomEvent(" + jsString(name) + ",{detail:{id:" + jsString(id);
  if (!url.empty()) s += ",url:" + jsString(url);
  return s + "}}))";
}

std::string_view callerName(const notice& n, const notifyWords& words) {
  return n.from.empty() ? words.someone : std::string_view(n.from);
}

noticePlan planNotice(const notice& n, const std::optional<std::string>& ringingID, bool inFront,
                      const notifyWords& words) {
  noticePlan p;
  const std::string_view who = callerName(n, words);
  if (!rings(n.kind)) {
    p.sound = n.kind == notifyKind::mail ? qvsound::Mail : qvsound::Message;
    if (inFront) return p;
    p.balloon = true;
    p.title = kindWord(words, n.kind);
    p.text = std::string(who);
    if (!n.title.empty()) p.text += ": " + n.title;
    return p;
  }
  if (ringingID && *ringingID == n.id) return p;
  if (ringingID) {
    p.balloon = true;
    p.title = kindWord(words, n.kind);
    p.text = std::string(who) + " " + std::string(words.calling);
    return p;
  }
  p.ring = true;
  return p;
}

}  // namespace messenger
