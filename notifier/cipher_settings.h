// The identifier key and initialisation vector settings, read alike by every command that
// enciphers or deciphers identifiers (notifier and notifier-encipher), and nothing else: a command
// that only needs these reaches no other setting's parts.
#pragma once

#include <expected>
#include <string>

#include "notifier/base/environment.h"
#include "util/identifier_cipher.h"

namespace notifier {

// Reads the identifier key and initialisation vector: NOTIFIER_IDENTIFIER_KEY, taken as it stands
// (unset gives an empty key; its length is not judged here), or instead the contents of the file
// NOTIFIER_IDENTIFIER_KEY_FILE names, less one line end (a systemd credential, say, so that the
// key is in no environment); and NOTIFIER_IDENTIFIER_IV, which is required and must be 32
// hexadecimal digits. Both key settings set (non-empty) is refused. Fails with one sentence naming
// the variable, never holding the key ("NOTIFIER_IDENTIFIER_KEY_FILE: cannot read <path>:
// <reason>", "... <path> is not a regular file", "... larger than any identifier key"). Shared by
// every command that enciphers or deciphers identifiers, so they all read these settings alike.
std::expected<util::IdentifierCipher, std::string> loadIdentifierCipher(
    const EnvironmentLookup& lookup);

// The place on the command line (argv's index) of the identifier key, when one is given there.
inline constexpr int kCommandLineKeyArgument = 2;

// Returns `configured` with its key replaced by the command line's second argument, when there is
// one; the first argument, and any behind the second, have no effect.
util::IdentifierCipher withCommandLineKey(const util::IdentifierCipher& configured, int argc,
                                          const char* const* argv);

}  // namespace notifier
