#include "notifier/encipher/encipher.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "notifier/base/ascii.h"
#include "notifier/base/utf8.h"

namespace notifier {
namespace {

constexpr std::string_view kIdentifierWhiteSpace = " \t\r\v\f";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::string_view kNotShapedLikeOpenId = "not 28 letters, digits, - or _";

// Enough to find the odd lines of a list typed by hand, few enough that a list in the wrong form
// altogether does not bury the output.
constexpr std::size_t kNamedUnusualLines = 10;

bool isUsableKeyLength(std::size_t bytes) {
  return bytes == 16 || bytes == 24 || bytes == 32;
}

std::string_view trimWhiteSpace(std::string_view line) {
  const std::size_t first = line.find_first_not_of(kIdentifierWhiteSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = line.find_last_not_of(kIdentifierWhiteSpace);
  return line.substr(first, last - first + 1);
}

// Why `line` (without its line feed), whose identifier is `identifier`, cannot be taken, or
// nullopt. Each reason is a fault of the list that enciphering would only hide.
std::optional<std::string_view> refusalOf(std::string_view line, std::string_view identifier) {
  if (line.find('\0') != std::string_view::npos) return "holds a NUL byte";
  const std::size_t carriageReturn = line.find('\r');
  if (carriageReturn != std::string_view::npos && carriageReturn + 1 != line.size()) {
    return "holds a carriage return that does not end it (CR-only line ends?)";
  }
  // Lists are mostly ASCII, which needs no closer look; a million lines stay quick.
  const bool ascii = std::ranges::all_of(line, [](char c) { return (c & 0x80) == 0; });
  if (!ascii && replaceInvalidUtf8(line) != line) return "is not well-formed UTF-8";
  if (identifier.find_first_of(" \t") != std::string_view::npos) {
    return "holds a blank or tab inside the identifier";
  }
  return std::nullopt;
}

}  // namespace

std::expected<util::IdentifierCipher, std::string> loadEncipherSettings(
    const EnvironmentLookup& lookup) {
  std::expected<util::IdentifierCipher, std::string> cipher = loadIdentifierCipher(lookup);
  if (!cipher) return cipher;
  // notifier reads an unset key as an empty one; here that would only ever be refused, so the
  // operator is told the plainer reason.
  if (!lookup("NOTIFIER_IDENTIFIER_KEY")) {
    return std::unexpected("NOTIFIER_IDENTIFIER_KEY is not set");
  }
  const std::size_t length = cipher->keyText.size();
  if (!isUsableKeyLength(length)) {
    return std::unexpected("NOTIFIER_IDENTIFIER_KEY must be 16, 24 or 32 bytes, not " +
                           std::to_string(length));
  }
  return cipher;
}

std::expected<ParsedIdentifiers, std::string> parsePlainIdentifiers(std::string_view text) {
  ParsedIdentifiers parsed;
  // Editors on Windows put one there; it would become the first OpenID's first three bytes.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view identifier = trimWhiteSpace(line);
    if (const std::optional<std::string_view> reason = refusalOf(line, identifier)) {
      return std::unexpected("line " + std::to_string(number) + ": " + std::string(*reason));
    }
    if (identifier.empty()) continue;
    if (!isShapedLikeOpenId(identifier)) parsed.unusualLines.push_back(number);
    parsed.identifiers.emplace_back(identifier);
  }
  return parsed;
}

std::vector<std::string> unusualLineWarnings(const std::vector<std::size_t>& unusualLines) {
  std::vector<std::string> warnings;
  const std::size_t named = std::min(unusualLines.size(), kNamedUnusualLines);
  for (std::size_t i = 0; i < named; ++i) {
    warnings.push_back("line " + std::to_string(unusualLines[i]) + ": " +
                       std::string(kNotShapedLikeOpenId) +
                       "; kept, but it does not look like an OpenID");
  }
  if (const std::size_t more = unusualLines.size() - named; more > 0) {
    warnings.push_back("and " + std::to_string(more) + (more == 1 ? " more line" : " more lines") +
                       " " + std::string(kNotShapedLikeOpenId) + ", kept as well");
  }
  return warnings;
}

std::expected<std::string, std::string> encipheredConfiguration(
    const std::vector<std::string>& identifiers, const util::IdentifierCipher& cipher) {
  nlohmann::json pid = nlohmann::json::array();
  for (const std::string& identifier : identifiers) {
    std::expected<std::string, std::string> oid = util::encipherIdentifier(identifier, cipher);
    if (!oid) return std::unexpected(std::move(oid.error()));
    pid.push_back(nlohmann::json::object({{"Oid", std::move(*oid)}}));
  }
  // Hexadecimal text needs no escaping, so dump() cannot throw on bad UTF-8 here.
  std::string text = nlohmann::json{{"Pid", std::move(pid)}}.dump();
  text.push_back('\n');
  return text;
}

}  // namespace notifier
