#include "notifier/net/shared_lookup.h"

#include <arpa/inet.h>

#include <string_view>
#include <vector>

namespace notifier {
namespace {

bool isAddress(const std::string& host) {
  in6_addr bytes{};
  return ::inet_pton(AF_INET, host.c_str(), &bytes) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &bytes) == 1;
}

// The address alone, IPv6 in brackets as a resolve rule wants it: SocketAddress::text() without
// its port.
std::string addressText(const SocketAddress& address) {
  const std::string text = address.text();
  return text.substr(0, text.rfind(':'));
}

std::string ruleFor(const HostAndPort& server, const std::vector<SocketAddress>& addresses) {
  std::string text = server.host + ":" + std::to_string(server.port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) text += ",";
    text += addressText(addresses[i]);
  }
  return text;
}

}  // namespace

std::unique_ptr<SharedLookup> SharedLookup::forServer(const HostAndPort& server) {
  if (isAddress(server.host)) return nullptr;
  return std::unique_ptr<SharedLookup>(new SharedLookup(server));
}

std::optional<std::expected<SharedLookup::Rule, std::string>> SharedLookup::rule() {
  std::optional<std::expected<std::vector<SocketAddress>, std::string>> answer =
      addresses_.tryGet();
  if (!answer) return std::nullopt;
  if (!*answer) return std::unexpected(std::move(answer->error()));
  // A new list only when the answer changed: handles already started keep the one they carry.
  std::string text = ruleFor(addresses_.server(), **answer);
  if (text != ruleText_ || !rule_) {
    curl_slist* list = curl_slist_append(nullptr, text.c_str());
    if (list == nullptr) return std::unexpected(std::string("cannot make a resolve rule"));
    rule_ = Rule(list, &curl_slist_free_all);
    ruleText_ = std::move(text);
  }
  return rule_;
}

}  // namespace notifier
