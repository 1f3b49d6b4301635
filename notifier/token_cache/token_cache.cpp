#include "notifier/token_cache/token_cache.h"

#include <optional>
#include <utility>

#include "notifier/base/json_members.h"
#include "notifier/base/secret_memory.h"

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

// Overwrites every string member of `document`, which may hold the token.
void wipeStrings(Json& document) {
  if (!document.is_object()) return;
  for (Json& member : document) {
    if (member.is_string()) wipe(member.get_ref<std::string&>());
  }
}

// Wipes the document's strings on every way out of the reading.
struct WipedOnExit {
  Json& document;
  ~WipedOnExit() { wipeStrings(document); }
};

std::string causeOf(MemcachedFault kind) {
  switch (kind) {
    case MemcachedFault::kUnreachable:
      return "token cache unreachable";
    case MemcachedFault::kNoAnswerInTime:
      return "token cache too slow";
    case MemcachedFault::kBroken:
      return "token cache connection broken";
    case MemcachedFault::kOutsideProtocol:
      return "token cache answer refused";
    case MemcachedFault::kServerError:
      return "token cache server error";
  }
  return "token cache failure";
}

// Every failure of a token read comes before any post: WeChat never saw the message, so a later
// run may send it once the token cache is mended.
std::unexpected<DeliveryFailure> tokenFailure(std::string cause, std::string text) {
  return failedDelivery(std::move(cause), std::move(text), Retry::kMayPass);
}

std::unexpected<DeliveryFailure> malformedEntry(std::string text) {
  return tokenFailure(std::string(kTokenEntryMalformed), std::move(text));
}

}  // namespace

std::expected<std::string, DeliveryFailure> parseTokenEntry(std::string_view entry) {
  if (startsWithByteOrderMark(entry)) {
    return malformedEntry("token cache entry is not JSON: it starts with a byte-order mark");
  }
  Json document;
  // The document's own copy of the token goes with it; `value` is the one handed on.
  const WipedOnExit wiped{document};
  try {
    document = Json::parse(entry);
  } catch (const nlohmann::json::exception& error) {
    return malformedEntry("token cache entry is not JSON: " + describeJsonError(error));
  }
  if (!document.is_null() && !document.is_object()) {
    return malformedEntry("token cache entry is not a JSON object");
  }

  std::string value;
  std::string errmsg;
  if (document.is_object()) {
    for (const auto& [key, member] : document.items()) {
      std::expected<void, std::string> read;
      if (namesMember(key, "value")) {
        read = readStringMember(member, "value", value);
      } else if (namesMember(key, "errmsg")) {
        read = readStringMember(member, "errmsg", errmsg);
      }
      if (!read) return malformedEntry(std::move(read.error()));
    }
  }

  // The writing process reports its own trouble here; a token beside it is not to be trusted.
  if (!errmsg.empty()) {
    wipe(value);
    return tokenFailure(std::string(kTokenWriterReportsAnError), std::move(errmsg));
  }
  if (value.empty()) {
    return tokenFailure("token is empty", "token is empty");
  }
  return value;
}

TokenCache::TokenCache(EventLoop& loop, HostAndPort server, std::string key)
    : key_(std::move(key)),
      where_("token cache " + server.authority() + ": "),
      client_(loop, std::move(server),
              {.connectTimeout = kTokenCacheConnectTimeout,
               .answerTimeout = kTokenCacheAnswerTimeout,
               .entryLimit = kTokenCacheEntryLimit}) {}

std::expected<void, std::string> TokenCache::lookUpServer(const StopRequest& stop) {
  if (auto found = client_.lookUpServer(kTokenCacheLookupTimeout, stop); !found) {
    return std::unexpected(where_ + found.error());
  }
  return {};
}

void TokenCache::readToken(Done done) {
  client_.gets(key_, [this, done = std::move(done)](MemcachedClient::Answer entry) {
    done(tokenOf(entry));
    // The entry holds the token; the copy done got is the only one kept.
    if (entry && *entry) wipe(**entry);
  });
}

TokenSource::Token TokenCache::tokenOf(const MemcachedClient::Answer& entry) const {
  if (!entry) {
    return tokenFailure(causeOf(entry.error().kind), where_ + entry.error().text);
  }
  if (!*entry) {
    return tokenFailure("no entry in the token cache", where_ + "no entry under the key " + key_);
  }
  return parseTokenEntry(**entry);
}

TokenSource::Token readTokenOnce(const HostAndPort& server, const std::string& key) {
  const std::string where = "token cache " + server.authority() + ": ";
  std::expected<std::unique_ptr<EventLoop>, std::string> loop = EventLoop::open();
  if (!loop) return tokenFailure("token cache unreachable", where + loop.error());
  TokenCache cache(**loop, server, key);
  if (auto found = cache.lookUpServer(); !found) {
    return tokenFailure("token cache unreachable", found.error());
  }
  std::optional<TokenSource::Token> token;
  cache.readToken([&token](TokenSource::Token read) { token = std::move(read); });
  // Every limit of the read is a deadline of the loop: it ends within them.
  while (!token) (*loop)->turn(EventLoop::Clock::now() + kTokenCacheConnectTimeout);
  return std::move(*token);
}

}  // namespace notifier
