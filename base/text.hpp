// UTF-8, Base64 and hexadecimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.hpp"

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

bool validUTF8(std::string_view s);

// Decodes the code point at s[pos] and advances pos. An invalid or truncated sequence, an
// overlong form, a surrogate or a value above U+10FFFF gives U+FFFD and advances one byte.
char32_t decodeRune(std::string_view s, std::size_t& pos);

// All code points of s, invalid bytes as U+FFFD.
std::u32string decodeUTF8(std::string_view s);

void appendUTF8(std::string& out, char32_t c);

// s with every invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// UTF-16, the text of the Windows API. Invalid UTF-8 bytes and lone surrogates become U+FFFD.
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);

enum class Base64 { Std, StdRaw, URL, URLRaw };  // Raw: without padding

std::string base64Encode(ByteView data, Base64 kind = Base64::Std);
inline std::string base64Encode(std::string_view data, Base64 kind = Base64::Std) {
  return base64Encode(asBytes(data), kind);
}
// Strict: the alphabet of `kind` only, padding exactly as `kind` requires, no spare bits set,
// no white space or line breaks.
Result<Bytes> base64Decode(std::string_view text, Base64 kind = Base64::Std);

// Lower-case hexadecimal.
std::string hexEncode(ByteView data);
inline std::string hexEncode(std::string_view data) {
  return hexEncode(asBytes(data));
}
// Either case; an odd length or a non-hex character fails.
Result<Bytes> hexDecode(std::string_view text);

// Replaces every `from` in `s` with `to`, scanning on after each replacement.
void replaceAll(std::string& s, std::string_view from, std::string_view to);

// ASCII-only case helpers.
std::string asciiLower(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// The suite's UI language for a Windows language id, by its primary language (the low 10 bits):
// "cs" for Czech (5), "ru" for Russian (25), "hy" for Armenian (43), "en" for everything else.
std::string uiLanguage(std::uint16_t langID);

}  // namespace base
