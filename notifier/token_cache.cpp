/*
 * Gets the token cache entry from the server and, as a separate step, reads the access token out
 * of it. TokenCache::fetch hands back the entry's raw text, and parseTokenEntry, which needs no
 * connection and keeps no state, turns such text into the token or a reason for failure. Both
 * report failure through std::expected.
 */
#include "notifier/token_cache.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "notifier/json_members.h"

namespace notifier {
namespace {

// Reads one string-or-null member into `target`. Null leaves it as it was.
std::expected<void, std::string> readStringMember(const Json& value, std::string_view name,
                                                  std::string& target) {
  if (value.is_null()) return {};
  if (!value.is_string()) {
    return std::unexpected("token cache entry: \"" + std::string(name) + "\" is not a string");
  }
  target = value.get<std::string>();
  return {};
}

}  // namespace

std::expected<std::string, std::string> parseTokenEntry(std::string_view entry) {
  // The JSON parser skips a leading UTF-8 mark by itself, so without this check such an entry
  // would be accepted.
  if (startsWithByteOrderMark(entry)) {
    return std::unexpected(
        std::string("token cache entry is not JSON: it starts with a byte-order mark"));
  }
  Json document;
  try {
    document = Json::parse(entry);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected("token cache entry is not JSON: " + describeJsonError(error));
  }
  if (!document.is_null() && !document.is_object()) {
    return std::unexpected(std::string("token cache entry is not a JSON object"));
  }

  std::string value;
  std::string errmsg;
  if (document.is_object()) {
    // Keys that differ only in letter case both match, and the later one visited wins unless it is
    // null: {"VALUE":"a","value":null} gives "a".
    for (const auto& [key, member] : document.items()) {
      std::expected<void, std::string> read;
      if (namesMember(key, "value")) {
        read = readStringMember(member, "value", value);
      } else if (namesMember(key, "errmsg")) {
        read = readStringMember(member, "errmsg", errmsg);
      }
      // A member of another name leaves `read` at its default, which is success.
      if (!read) return std::unexpected(read.error());
    }
  }

  // The writing process reports its own trouble here; a token beside it is not to be trusted.
  if (!errmsg.empty()) return std::unexpected(errmsg);
  // Reached alike by a null document, an absent or null "value", and "".
  if (value.empty()) return std::unexpected(std::string("token is empty"));
  return value;
}

// The reader takes the members because the parameters are already moved from, so server_ and key_
// must be initialized before it.
TokenCache::TokenCache(HostAndPort server, std::string key)
    : server_(std::move(server)),
      key_(std::move(key)),
      reader_(server_, key_, kTokenCacheConnectTimeout, kTokenCacheAnswerTimeout,
              kTokenCacheEntryLimit) {}

std::expected<std::string, std::string> TokenCache::fetch() {
  const std::string where = "token cache " + server_.authority() + ": ";
  ReadOutcome outcome = reader_.read();
  switch (outcome.kind) {
    case ReadOutcome::Kind::kEntry:
      return std::move(outcome.text);
    case ReadOutcome::Kind::kNoEntry:
      return std::unexpected(where + "no entry under the key " + key_);
    case ReadOutcome::Kind::kFailure:
      break;
  }
  // Only kFailure leaves the switch by its break; here outcome.text holds the reason, not an
  // entry.
  return std::unexpected(where + outcome.text);
}

}  // namespace notifier
