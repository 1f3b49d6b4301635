// The work of notifier-encipher, the companion that makes the configuration file: plain WeChat
// OpenIDs in, the configuration file's JSON of enciphered identifiers out, under the same key and
// initialisation vector settings that notifier deciphers with.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/cipher_settings.h"
#include "util/cryption.h"

namespace notifier {

// Reads the key and initialisation vector as notifier does, and then also requires the key to be
// usable (16, 24 or 32 bytes): notifier can still be handed a key on its command line, this
// command cannot. Fails with one sentence naming the variable, and for a bad key its length;
// never holds a variable's value.
std::expected<util::IdentifierCipher, std::string> loadEncipherSettings(
    const EnvironmentLookup& lookup);

// What the input gives when no line of it is refused.
struct ParsedIdentifiers {
  std::vector<std::string> identifiers;  // in input order, duplicates kept
  // The numbers of the lines whose identifier is kept although it is not shaped like an OpenID,
  // ascending; see unusualLineWarnings.
  std::vector<std::size_t> unusualLines;
};

// Splits `text` into OpenIDs, one a line. Lines end at a line feed; the last line counts without
// one. A UTF-8 byte-order mark at the very start is dropped. White space around an identifier
// (blanks, tabs, the carriage return of CRLF input) is dropped, since no OpenID holds any, and
// lines left empty are skipped.
//
// A line is refused when it holds a NUL byte, a carriage return that does not end it (only the
// one directly before the line feed, or the last byte of the input, does: CR-only line ends
// would run several OpenIDs into one), a blank or tab inside the identifier, or bytes that are
// not well-formed UTF-8. The first such line fails the whole input with "line N: <reason>",
// N counting every line from 1, blank ones too. An identifier that is not exactly 28 ASCII
// letters, digits, '-' or '_' is kept and its line number listed in unusualLines.
//
// Neither the error nor the result's own texts ever hold a byte of the input: a line may be an
// OpenID. Never prints.
std::expected<ParsedIdentifiers, std::string> parsePlainIdentifiers(std::string_view text);

// One warning a line for standard error about the kept identifiers not shaped like an OpenID:
// the first ten of `unusualLines` named each on its own, then, when there are more, one line
// saying how many more. Empty when `unusualLines` is.
std::vector<std::string> unusualLineWarnings(const std::vector<std::size_t>& unusualLines);

// Enciphers each identifier afresh from the initialisation vector and returns the configuration
// file's text, {"Pid":[{"Oid":"<lowercase hex>"},...]} and a line feed, in the order given.
// Fails only for an unusable key, with the cipher's text. Never prints.
std::expected<std::string, std::string> encipheredConfiguration(
    const std::vector<std::string>& identifiers, const util::IdentifierCipher& cipher);

}  // namespace notifier
