/*
 * Turns a list of plain identifiers into the text of a configuration file. loadEncipherSettings
 * supplies the cipher and splitPlainIdentifiers the list, and encipheredConfiguration joins the
 * two into JSON. The functions share no state and report failures as returned text.
 */
#include "notifier/encipher.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace notifier {
namespace {

// The line feed is absent because lines are already split at it before trimming.
constexpr std::string_view kIdentifierWhiteSpace = " \t\r\v\f";

bool isUsableKeyLength(std::size_t bytes) {
  return bytes == 16 || bytes == 24 || bytes == 32;
}

// Returns a view into the caller's text; a line of nothing but white space gives an empty view.
std::string_view trimWhiteSpace(std::string_view line) {
  const std::size_t first = line.find_first_not_of(kIdentifierWhiteSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = line.find_last_not_of(kIdentifierWhiteSpace);
  return line.substr(first, last - first + 1);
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
  // The message gives the key's length only, never its bytes.
  const std::size_t length = cipher->keyText.size();
  if (!isUsableKeyLength(length)) {
    return std::unexpected("NOTIFIER_IDENTIFIER_KEY must be 16, 24 or 32 bytes, not " +
                           std::to_string(length));
  }
  return cipher;
}

std::vector<std::string> splitPlainIdentifiers(std::string_view text) {
  std::vector<std::string> identifiers;
  // Each pass takes one line off the front; a last line without a line feed empties `text` and
  // ends the loop. "a\r\n\nb" gives "a" and "b".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view identifier = trimWhiteSpace(line);
    if (!identifier.empty()) identifiers.emplace_back(identifier);
  }
  return identifiers;
}

std::expected<std::string, std::string> encipheredConfiguration(
    const std::vector<std::string>& identifiers, const util::IdentifierCipher& cipher) {
  // Made an array from the start, so an empty list gives {"Pid":[]} and not null.
  nlohmann::json pid = nlohmann::json::array();
  for (const std::string& identifier : identifiers) {
    std::expected<std::string, std::string> oid = util::encipherIdentifier(identifier, cipher);
    // The first failure discards what was built, so no partial configuration is returned.
    if (!oid) return std::unexpected(std::move(oid.error()));
    pid.push_back(nlohmann::json::object({{"Oid", std::move(*oid)}}));
  }
  // Hexadecimal text needs no escaping, so dump() cannot throw on bad UTF-8 here.
  std::string text = nlohmann::json{{"Pid", std::move(pid)}}.dump();
  text.push_back('\n');
  return text;
}

}  // namespace notifier
