// Hexadecimal text: two digits a byte, the high four bits first. One table of digits and one
// decoder for everything that reads or writes it (identifiers, the initialisation vector,
// percent-encoding, escaped diagnostics).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace util {

enum class LetterCase { kLower, kUpper };

// Returns the digit of `value`, which must be below 16, in `letterCase`.
char hexDigit(unsigned value, LetterCase letterCase = LetterCase::kLower);

// Returns the value of the digit `c`, "0" to "9" and "a" to "f" in either case, or -1 for any
// other byte.
int hexDigitValue(char c);

// Appends the two digits of `byte` to `out`.
void appendHexByte(std::string& out, unsigned char byte,
                   LetterCase letterCase = LetterCase::kLower);

// Decodes `text` all or nothing: nullopt when its length is odd or any byte of it is not a
// digit, whatever part of it was good. Digits of either case, mixed too, mean the same.
std::optional<std::string> decodeHex(std::string_view text);

// Decodes `text` as decodeHex does into `out`, which must hold exactly text.size() / 2 bytes, and
// returns true. Returns false, leaving `out` partly written, for the texts that decodeHex refuses.
// Never allocates.
bool decodeHexInto(std::string_view text, std::span<char> out);

// Returns the lowercase hexadecimal text of `bytes`.
std::string encodeHex(std::string_view bytes);

}  // namespace util
