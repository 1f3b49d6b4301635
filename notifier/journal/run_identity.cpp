#include "notifier/journal/run_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "notifier/base/ascii.h"
#include "util/hex.h"

namespace notifier {
namespace {

// Marks the digest as this program's run identity, so that it never equals a digest made of the
// same parts for another purpose; the number changes whenever the parts do.
constexpr std::string_view kDomain = "notifier run identity 1\n";
// Each part's tag: one byte, then its length, then its bytes.
constexpr unsigned char kMessageTag = 'M';
constexpr unsigned char kIdentifierTag = 'I';
constexpr unsigned char kAppIdTag = 'A';
constexpr unsigned char kListTag = 'L';
// A part's length is written in eight bytes, most significant first: room for any length.
constexpr std::size_t kLengthBytes = 8;
// Identifiers are lowered this many bytes at a time, on the stack: nothing is allocated per
// identifier of a long list.
constexpr std::size_t kLoweringChunk = 64;

bool update(EVP_MD_CTX* context, const void* bytes, std::size_t size) {
  return EVP_DigestUpdate(context, bytes, size) == 1;
}

bool addPartHeader(EVP_MD_CTX* context, unsigned char tag, std::size_t length) {
  std::array<unsigned char, 1 + kLengthBytes> header{};
  header[0] = tag;
  auto value = static_cast<std::uint64_t>(length);
  for (std::size_t i = kLengthBytes; i > 0; --i) {
    header[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
  return update(context, header.data(), header.size());
}

bool addPart(EVP_MD_CTX* context, unsigned char tag, std::string_view bytes) {
  return addPartHeader(context, tag, bytes.size()) && update(context, bytes.data(), bytes.size());
}

// "cannot compute the run identity: <OpenSSL's reason>", the reason taken off OpenSSL's queue so
// that it does not stand in front of a later failure's.
std::string failureText() {
  std::string text = "cannot compute the run identity: ";
  const unsigned long error = ERR_get_error();
  if (error == 0) {
    text.append("SHA-256 failed");
  } else {
    std::array<char, 256> reason{};
    ERR_error_string_n(error, reason.data(), reason.size());
    text.append(reason.data());
  }
  ERR_clear_error();
  return text;
}

bool startSha256(EVP_MD_CTX* context) {
  return EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
}

}  // namespace

void RunIdentity::FreeDigest::operator()(EVP_MD_CTX* context) const {
  EVP_MD_CTX_free(context);
}

std::expected<RunIdentity, std::string> RunIdentity::start() {
  Digest identifiers(EVP_MD_CTX_new());
  if (identifiers == nullptr || !startSha256(identifiers.get())) {
    return std::unexpected(failureText());
  }
  return RunIdentity(std::move(identifiers));
}

std::expected<RunIdentity, std::string> RunIdentity::startFor(std::string_view message,
                                                              std::string_view appId) {
  std::expected<RunIdentity, std::string> identity = start();
  if (identity) {
    identity->addMessage(message);
    identity->addAppId(appId);
  }
  return identity;
}

void RunIdentity::addMessage(std::string_view text) {
  message_.assign(text);
}

void RunIdentity::addIdentifier(std::string_view enciphered) {
  EVP_MD_CTX* context = identifiers_.get();
  bool ok = addPartHeader(context, kIdentifierTag, enciphered.size());
  std::array<char, kLoweringChunk> lowered{};
  while (ok && !enciphered.empty()) {
    const std::size_t size = std::min(enciphered.size(), lowered.size());
    for (std::size_t i = 0; i < size; ++i) lowered[i] = toLowerAscii(enciphered[i]);
    ok = update(context, lowered.data(), size);
    enciphered.remove_prefix(size);
  }
  if (!ok) failed_ = true;
}

void RunIdentity::clearIdentifiers() {
  failed_ = !startSha256(identifiers_.get());
}

void RunIdentity::addAppId(std::string_view appId) {
  appId_.assign(appId);
}

std::expected<std::string, std::string> RunIdentity::hex() const {
  if (failed_) return std::unexpected(failureText());
  // The list's digest is taken from a copy, so that more identifiers can follow.
  std::array<unsigned char, EVP_MAX_MD_SIZE> list{};
  unsigned int listSize = 0;
  const Digest copy(EVP_MD_CTX_new());
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy.get(), identifiers_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), list.data(), &listSize) != 1) {
    return std::unexpected(failureText());
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> identity{};
  unsigned int identitySize = 0;
  const Digest whole(EVP_MD_CTX_new());
  const std::string_view listBytes(reinterpret_cast<const char*>(list.data()), listSize);
  if (whole == nullptr || !startSha256(whole.get()) ||
      !update(whole.get(), kDomain.data(), kDomain.size()) ||
      !addPart(whole.get(), kMessageTag, message_) || !addPart(whole.get(), kAppIdTag, appId_) ||
      !addPart(whole.get(), kListTag, listBytes) ||
      EVP_DigestFinal_ex(whole.get(), identity.data(), &identitySize) != 1) {
    return std::unexpected(failureText());
  }
  return util::encodeHex(
      std::string_view(reinterpret_cast<const char*>(identity.data()), identitySize));
}

}  // namespace notifier
