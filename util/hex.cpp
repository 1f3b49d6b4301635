/*
 * Converts between bytes and hexadecimal text by table look-up in both directions. The allocating
 * decodeHex sizes its result and leaves the work to decodeHexInto, so both accept the same texts.
 */
#include "util/hex.h"

#include <array>

namespace util {

char hexDigit(unsigned value, LetterCase letterCase) {
  static constexpr std::string_view kLower = "0123456789abcdef";
  static constexpr std::string_view kUpper = "0123456789ABCDEF";
  // The mask keeps the index within the sixteen digits for any value.
  return (letterCase == LetterCase::kLower ? kLower : kUpper)[value & 0x0f];
}

namespace {

// The value of every byte as a digit, -1 for the bytes that are none: one look-up a digit, for
// the million identifiers of a large recipient list.
constexpr std::array<signed char, 256> kDigitValues = [] {
  std::array<signed char, 256> values{};
  // Zero is the value of the digit 0, so bytes that are no digits need a mark of their own.
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c)
    values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c)
    values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c)
    values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
  return values;
}();

}  // namespace

int hexDigitValue(char c) {
  // Where char is signed, the byte 0xC3 would index as -61 without this cast.
  return kDigitValues[static_cast<unsigned char>(c)];
}

void appendHexByte(std::string& out, unsigned char byte, LetterCase letterCase) {
  out.push_back(hexDigit(byte >> 4, letterCase));
  out.push_back(hexDigit(byte & 0x0f, letterCase));
}

std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes(text.size() / 2, '\0');
  if (!decodeHexInto(text, bytes)) return std::nullopt;
  return bytes;
}

bool decodeHexInto(std::string_view text, std::span<char> out) {
  // The oddness check is needed as well: 3 digits and a 1-byte output would pass the size check
  // alone, and the last digit would be lost.
  if (text.size() % 2 != 0 || out.size() != text.size() / 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // Both values are 0 to 15 here: "a7" gives 10 << 4 | 7, which is 0xa7.
    out[i] = static_cast<char>(high << 4 | low);
  }
  return true;
}

std::string encodeHex(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) appendHexByte(text, static_cast<unsigned char>(c));
  return text;
}

}  // namespace util
