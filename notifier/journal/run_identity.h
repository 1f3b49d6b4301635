// A run's identity: what a journal was written for, so that --resume and --retry-failed go on
// only with the same message to the same list for the same account. A SHA-256 digest of the
// message text, the configuration's enciphered identifiers in order and the app id; it names no
// recipient and reveals none.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace notifier {

// Built as the inputs come: the identifiers one at a time as the configuration streams by, so
// that a list of a million is never held twice. Each part goes into the digest behind a tag
// naming its kind and its length, so that no two different sets of inputs give the same bytes
// (a message "ab" with identifier "c" differs from "a" with "bc").
class RunIdentity {
 public:
  // An identity with no parts yet. Fails, naming the cause, only when OpenSSL cannot provide
  // SHA-256 (a broken OpenSSL configuration, a lack of memory). Never prints.
  static std::expected<RunIdentity, std::string> start();

  // An identity that has taken the message text and the app id, the identifiers still to come:
  // the one start of a run's identity, which the deployment check shares so that it names the
  // run's own. Fails as start does.
  static std::expected<RunIdentity, std::string> startFor(std::string_view message,
                                                          std::string_view appId);

  RunIdentity(RunIdentity&&) noexcept = default;
  RunIdentity& operator=(RunIdentity&&) noexcept = default;
  ~RunIdentity() = default;

  // Takes the message text, byte for byte as it is sent. A later call replaces an earlier one.
  void addMessage(std::string_view text);

  // Takes the configuration's next enciphered identifier, as the file gives it. ASCII letters
  // count in lower case: hexadecimal digits name the same recipient in either case.
  void addIdentifier(std::string_view enciphered);

  // Forgets every identifier taken, for a configuration reader that withdraws what it handed out
  // (see RecipientSink::clear in input/config_reader.h).
  void clearIdentifiers();

  // Takes the app id. A later call replaces an earlier one.
  void addAppId(std::string_view appId);

  // The identity of what was taken so far: 64 lowercase hexadecimal digits. The message, the app
  // id and the list are each one part, so the order of the calls between kinds changes nothing;
  // the order of the identifiers does. Takes more parts afterwards as before. Fails, naming the
  // cause, only when OpenSSL failed in this or an earlier call (a lack of memory).
  std::expected<std::string, std::string> hex() const;

 private:
  struct FreeDigest {
    void operator()(EVP_MD_CTX* context) const;
  };
  using Digest = std::unique_ptr<EVP_MD_CTX, FreeDigest>;

  explicit RunIdentity(Digest identifiers) : identifiers_(std::move(identifiers)) {}

  Digest identifiers_;  // the list's digest so far
  std::string message_;
  std::string appId_;
  bool failed_ = false;  // an update of identifiers_ failed
};

}  // namespace notifier
