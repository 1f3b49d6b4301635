// The work of notifier-encipher, the companion that makes the configuration file: plain WeChat
// OpenIDs in, the configuration file's JSON of enciphered identifiers out, under the same key and
// initialisation vector settings that notifier deciphers with.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/settings.h"
#include "util/cryption.h"

namespace notifier {

// Reads the key and initialisation vector as notifier does, and then also requires the key to be
// usable (16, 24 or 32 bytes): notifier can still be handed a key on its command line, this
// command cannot. Fails with one sentence naming the variable, and for a bad key its length;
// never holds a variable's value.
std::expected<util::IdentifierCipher, std::string> loadEncipherSettings(
    const EnvironmentLookup& lookup);

// Splits `text` into OpenIDs, one a line, in input order, duplicates kept. Lines end at a line
// feed; the last line counts without one. White space around an identifier (blanks, tabs, the
// carriage return of CRLF input) is dropped, since no OpenID holds any, and lines left empty are
// skipped. Nothing else is changed or checked. Never fails.
std::vector<std::string> splitPlainIdentifiers(std::string_view text);

// Enciphers each identifier afresh from the initialisation vector and returns the configuration
// file's text, {"Pid":[{"Oid":"<lowercase hex>"},...]} and a line feed, in the order given.
// Fails only for an unusable key, with the cipher's text. Never prints.
std::expected<std::string, std::string> encipheredConfiguration(
    const std::vector<std::string>& identifiers, const util::IdentifierCipher& cipher);

}  // namespace notifier
