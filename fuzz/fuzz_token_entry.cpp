// Fuzzes the token cache entry reader with arbitrary entry bytes. Beyond never crashing, hanging,
// leaking or throwing, the reader keeps its contract:
// - success only for a well-formed entry (one JSON value, no byte-order mark), and only with a
//   non-empty token that is the string of a member named "value" in some letter case;
// - where the entry names each of "value" and "errmsg" at most once, the outcome is the one worked
//   out here independently: a member of the wrong kind fails, a non-empty "errmsg" is the failure
//   text as it stands, else an empty "value" fails with "token is empty", else "value" is the
//   token;
// - no failure text quotes the entry: with a marker spliced into the entry anywhere, only the
//   entry's own "errmsg", passed through unchanged, may carry the marker;
// - reading the same entry twice gives the same outcome.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "notifier/token_cache/token_cache.h"

namespace {

constexpr std::string_view kMarker = "SECRETMARK";

// The parsed entry when it is well-formed as an entry must be, else nullopt. Parsed by the plain
// (sorted) document type, not the one the reader uses.
std::optional<nlohmann::json> wellFormed(std::string_view entry) {
  if (entry.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!nlohmann::json::accept(entry)) return std::nullopt;
  return nlohmann::json::parse(entry);
}

// The members of `document` named `name` in any letter case.
std::vector<const nlohmann::json*> membersNamed(const nlohmann::json& document,
                                                std::string_view name) {
  std::vector<const nlohmann::json*> found;
  if (!document.is_object()) return found;
  for (const auto& [key, member] : document.items()) {
    if (fuzz::sameLetters(key, name)) found.push_back(&member);
  }
  return found;
}

bool stringOrNull(const nlohmann::json* member) {
  return member == nullptr || member->is_null() || member->is_string();
}

std::string textOf(const nlohmann::json* member) {
  return member == nullptr || member->is_null() ? std::string() : member->get<std::string>();
}

void checkEntry(std::string_view entry) {
  const std::expected<std::string, notifier::DeliveryFailure> token =
      notifier::parseTokenEntry(entry);
  const std::optional<nlohmann::json> document = wellFormed(entry);

  if (token) {
    fuzz::require(!token->empty(), "success only with a non-empty token");
    fuzz::require(document.has_value(), "success only for a well-formed entry");
    bool named = false;
    for (const nlohmann::json* member : membersNamed(*document, "value")) {
      named = named || (member->is_string() && member->get<std::string>() == *token);
    }
    fuzz::require(named, "the token is the string of a member named value");
  } else {
    fuzz::require(!token.error().text.empty() && !token.error().cause.empty(),
                  "a failure says why");
  }

  // The marker may appear in a failure text only as (part of) the entry's own errmsg.
  if (!token && token.error().text.find(kMarker) != std::string::npos) {
    bool passedThrough = false;
    if (document) {
      for (const nlohmann::json* member : membersNamed(*document, "errmsg")) {
        passedThrough = passedThrough ||
                        (member->is_string() && member->get<std::string>() == token.error().text);
      }
    }
    fuzz::require(passedThrough, "no failure text quotes the entry, but for its errmsg");
  }

  if (document && (document->is_object() || document->is_null())) {
    const auto values = membersNamed(*document, "value");
    const auto errmsgs = membersNamed(*document, "errmsg");
    if (values.size() <= 1 && errmsgs.size() <= 1) {
      const nlohmann::json* value = values.empty() ? nullptr : values.front();
      const nlohmann::json* errmsg = errmsgs.empty() ? nullptr : errmsgs.front();
      if (!stringOrNull(value) || !stringOrNull(errmsg)) {
        fuzz::require(!token && token.error().text.starts_with("token cache entry: \"") &&
                          token.error().cause == "token cache entry malformed",
                      "a member of the wrong kind fails");
      } else if (!textOf(errmsg).empty()) {
        fuzz::require(!token && token.error().text == textOf(errmsg) &&
                          token.error().cause == "token writer reports an error",
                      "a non-empty errmsg is the failure text, unchanged");
      } else if (textOf(value).empty()) {
        fuzz::require(!token && token.error().text == "token is empty", "an empty value fails");
      } else {
        fuzz::require(token && *token == textOf(value), "value is the token");
      }
    }
  } else if (document) {
    fuzz::require(!token && token.error().text == "token cache entry is not a JSON object",
                  "a value other than an object or null fails");
  } else {
    fuzz::require(!token, "an entry that is not well-formed fails");
  }

  fuzz::require(notifier::parseTokenEntry(entry) == token, "reading is deterministic");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view entry(reinterpret_cast<const char*>(data), size);
  checkEntry(entry);

  // The same entry with the marker spliced in at a place the entry itself chooses: inside a
  // string, a number, a literal or between tokens, wherever a reader's excerpt might reach.
  const std::size_t at = size == 0 ? 0 : data[0] % (size + 1);
  std::string marked(entry);
  marked.insert(at, kMarker);
  checkEntry(marked);
  return 0;
}
