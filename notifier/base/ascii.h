// ASCII letter case and the shape of an OpenID, for texts whose bytes outside ASCII carry no case:
// option names, JSON member names, hexadecimal identifiers.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace notifier {

// `c` in lower case when it is an ASCII capital letter; every other byte as it stands.
constexpr char toLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII capital letters in lower case.
inline std::string toLowerAscii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return toLowerAscii(c); });
  return lower;
}

// True when `a` equals `b` but for the case of ASCII letters.
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return toLowerAscii(x) == toLowerAscii(y);
         });
}

// The OpenIDs met in practice are 28 ASCII letters, digits, '-' and '_'. WeChat does not promise
// that form, so nothing is refused for lacking it; but a list in which it is rare was most likely
// pasted wrong, or deciphered under the wrong key.
inline constexpr std::size_t kOpenIdLength = 28;

constexpr bool isShapedLikeOpenId(std::string_view identifier) {
  return identifier.size() == kOpenIdLength && std::ranges::all_of(identifier, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

}  // namespace notifier
