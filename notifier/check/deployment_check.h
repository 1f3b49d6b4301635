// `notifier --check`: tests a deployment the way a run would use it, and sends nothing. It sends no
// message: its one request to WeChat asks the quota interface (which has a daily allowance of its
// own), and it does not ask the operator server's status URL, since that request is the run's
// own: a check must not look like a run to the operator.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/check/check_result.h"
#include "notifier/journal/run_identity.h"
#include "util/cryption.h"

namespace notifier {

// The message file: the bytes a run would send, and whether they are well-formed UTF-8. Fails
// when the file cannot be read, is empty, or its bytes are not well-formed UTF-8. Never prints
// the message.
CheckResult checkMessageFile(const std::string& path);

// What reading the configuration under the run's key teaches the check.
struct ConfigurationFindings {
  CheckResult line;
  // Of the well-formed, non-empty identifiers deciphered (none under an unusable key): how many,
  // and how many of them do not look like an OpenID (util/ascii.h).
  std::size_t judged = 0;
  std::size_t shapeless = 0;
  // The number of recipients listed, and the run's identity (journal/run_identity.h) when a
  // RunIdentity was given to take the message and the identifiers.
  std::size_t recipients = 0;
  std::optional<std::string> identity{};
};

// The configuration, read as a run reads it and deciphered under `cipher`: loaded or why not, the
// number of recipients, the positions of identifiers that are not hexadecimal text of even length
// and of empty ones, and how many identifiers are listed more than once (in either letter case;
// found by 64-bit digests, so two different identifiers could in principle be counted as one
// repeat, which would only cost a wrong count on this line). Fails when it does not load, lists
// nobody, or holds a malformed or empty identifier. Memory follows the run's compact list, not
// the file. Never prints an identifier. `identity`, when given, takes every identifier as a run's
// would, so that the findings name the run's identity.
ConfigurationFindings checkConfiguration(const std::string& path,
                                         const util::IdentifierCipher& cipher,
                                         RunIdentity* identity = nullptr);

// Whether `keyText` can be an AES key, by its length; and, when identifiers were deciphered
// under it, whether they look like OpenIDs: when more than half of them do not, the key or the
// IV is probably wrong and the line fails, saying so. Never prints the key or an identifier.
CheckResult checkIdentifierKey(std::string_view keyText, const ConfigurationFindings& findings);

// Runs the check with the command line of notifier: "--check", then, as in a run, an optional
// identifier key as the second argument. Writes one line per check on standard output, in order:
// settings (the pace, and whether the sends at once fit the open-descriptor limit as the run
// judges it), message file, configuration, identifier key, token cache (one read of the entry),
// WeChat (a TLS connection with the certificate checked, through the proxy settings, closed
// without a request; a certificate not verified names the authorities asked), quota (WeChat's
// quota interface asked once, with the token read: the day's messages left against the list, and
// whether WeChat takes the token at all), operator server (a TCP connection, closed without a
// request), journal (the directory as a run judges it, free to use, and what its journals hold
// for this message and list: what a plain run would do with them) and metrics (whether the
// metrics file's directory takes a file); each name is looked up within `timeout`. Every line is
// run whatever the lines before it found. Returns 0 when every line is ok and written, 1
// otherwise, 2 when a setting is missing or malformed (then only the settings line is written),
// 70 when the HTTP client library cannot start. No line holds the key, the token or an
// identifier.
int runDeploymentCheck(int argc, const char* const* argv);

}  // namespace notifier
