// `notifier --check`: tests a deployment the way a run would use it, and sends nothing. It posts
// nothing to WeChat and does not ask the operator server's status URL, since that request is the
// run's own: a check must not look like a run to the operator.
#pragma once

#include <string>
#include <string_view>

namespace notifier {

// One line of the check's report: "<what>: ok[: detail]" or "<what>: FAILED: detail".
struct CheckResult {
  bool ok = false;
  std::string detail;
};

// The message file: the bytes a run would send, and whether they are well-formed UTF-8. Fails
// when the file cannot be read, is empty, or its bytes are not well-formed UTF-8. Never prints
// the message.
CheckResult checkMessageFile(const std::string& path);

// The configuration: loaded or why not, the number of recipients, the positions of identifiers
// that are not hexadecimal text of even length, and how many identifiers are listed more than
// once. Fails when it does not load, lists nobody, or holds a malformed identifier. Never prints
// an identifier.
CheckResult checkConfiguration(const std::string& path);

// Whether `keyText` can be an AES key, by its length alone. Never prints the key.
CheckResult checkIdentifierKey(std::string_view keyText);

// Runs the check with the command line of notifier: "--check", then, as in a run, an optional
// identifier key as the second argument. Writes one line per check on standard output, in order:
// settings, message file, configuration, identifier key, token cache (one read of the entry),
// WeChat (a TLS connection with the certificate checked, through the proxy settings, closed
// without a request) and operator server (a TCP connection, closed without a request). Returns 0
// when every line is ok, 1 otherwise, 2 when the settings are unusable (then only their line is
// written). No line holds the key, the token or an identifier.
int runDeploymentCheck(int argc, const char* const* argv);

}  // namespace notifier
