#include "notifier/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace notifier {
namespace {

constexpr std::string_view kDefaultMessageFile = "/etc/test.txt";
constexpr std::string_view kDefaultConfigFile = "/etc/conf.json";
constexpr std::string_view kDefaultTokenCache = "localhost:11211";
constexpr std::string_view kDefaultWechatAPI = "https://api.weixin.qq.com";
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;
constexpr std::uint16_t kMemcachedPort = 11211;

bool isLowerHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isIPv6Address(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Parses "host", "host:port", "[v6]" or "[v6]:port". Only characters that a host name or an
// address may hold are let through, so the value cannot smuggle a path, a user or a header into a
// URL built from it.
std::optional<HostAndPort> parseHostAndPort(std::string_view text, std::uint16_t defaultPort) {
  HostAndPort result{.host = {}, .port = defaultPort};
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    result.host = std::string(text.substr(1, close - 1));
    if (!isIPv6Address(result.host)) return std::nullopt;
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    result.host = std::string(text.substr(0, colon));
    if (result.host.empty() || !std::ranges::all_of(result.host, isHostNameChar)) {
      return std::nullopt;
    }
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (rest.empty()) return result;
  if (!rest.starts_with(':') || rest.size() == 1) return std::nullopt;
  const std::string_view digits = rest.substr(1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  result.port = static_cast<std::uint16_t>(port);
  return result;
}

std::optional<util::InitVector> parseInitVector(std::string_view text) {
  util::InitVector iv{};
  if (text.size() != iv.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < iv.size(); ++i) {
    unsigned byte = 0;
    const char* first = text.data() + 2 * i;
    const auto [end, error] = std::from_chars(first, first + 2, byte, 16);
    if (error != std::errc{} || end != first + 2) return std::nullopt;
    iv[i] = static_cast<std::uint8_t>(byte);
  }
  return iv;
}

std::unexpected<std::string> malformed(const char* name, std::string_view expected) {
  return std::unexpected(std::string(name) + " must be " + std::string(expected));
}

}  // namespace

std::string HostAndPort::authority() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<util::IdentifierCipher, std::string> loadIdentifierCipher(
    const EnvironmentLookup& lookup) {
  util::IdentifierCipher cipher;
  cipher.keyText = lookup("NOTIFIER_IDENTIFIER_KEY").value_or("");

  const std::optional<std::string> iv = lookup("NOTIFIER_IDENTIFIER_IV");
  if (!iv) return std::unexpected("NOTIFIER_IDENTIFIER_IV is not set");
  const std::optional<util::InitVector> commonIV = parseInitVector(*iv);
  if (!commonIV) return malformed("NOTIFIER_IDENTIFIER_IV", "32 hexadecimal digits (16 bytes)");
  cipher.commonIV = *commonIV;
  return cipher;
}

std::expected<Settings, std::string> loadSettings(const EnvironmentLookup& lookup) {
  Settings settings;
  const auto valueOr = [&](const char* name, std::string_view fallback) {
    return lookup(name).value_or(std::string(fallback));
  };

  settings.messageFilePath = valueOr("NOTIFIER_MESSAGE_FILE", kDefaultMessageFile);
  if (settings.messageFilePath.empty()) return malformed("NOTIFIER_MESSAGE_FILE", "a file path");
  settings.configFilePath = valueOr("NOTIFIER_CONFIG_FILE", kDefaultConfigFile);
  if (settings.configFilePath.empty()) return malformed("NOTIFIER_CONFIG_FILE", "a file path");

  const std::optional<std::string> statusHost = lookup("NOTIFIER_STATUS_HOST");
  if (!statusHost) return std::unexpected("NOTIFIER_STATUS_HOST is not set");
  const std::optional<HostAndPort> statusServer = parseHostAndPort(*statusHost, kHttpPort);
  if (!statusServer) return malformed("NOTIFIER_STATUS_HOST", "a host name, optionally with :port");
  settings.statusServer = *statusServer;

  const std::optional<HostAndPort> tokenCache =
      parseHostAndPort(valueOr("NOTIFIER_TOKEN_CACHE", kDefaultTokenCache), kMemcachedPort);
  if (!tokenCache) return malformed("NOTIFIER_TOKEN_CACHE", "host:port ([address]:port for IPv6)");
  settings.tokenCacheServer = *tokenCache;

  const std::optional<std::string> appID = lookup("NOTIFIER_APP_ID");
  if (!appID) return std::unexpected("NOTIFIER_APP_ID is not set");
  if (appID->size() != 18 || !appID->starts_with("wx") ||
      !std::all_of(appID->begin() + 2, appID->end(), isLowerHexDigit)) {
    return malformed("NOTIFIER_APP_ID", "\"wx\" followed by 16 lowercase hexadecimal digits");
  }
  settings.appID = *appID;

  settings.wechatAPIBase = valueOr("NOTIFIER_WECHAT_API", kDefaultWechatAPI);
  constexpr std::string_view kHttps = "https://";
  if (!settings.wechatAPIBase.starts_with(kHttps) ||
      !parseHostAndPort(std::string_view(settings.wechatAPIBase).substr(kHttps.size()),
                        kHttpsPort)) {
    return malformed("NOTIFIER_WECHAT_API", "https:// followed by a host, optionally with :port");
  }

  std::expected<util::IdentifierCipher, std::string> identifierCipher =
      loadIdentifierCipher(lookup);
  if (!identifierCipher) return std::unexpected(std::move(identifierCipher.error()));
  settings.identifierCipher = std::move(*identifierCipher);

  const std::string strict = lookup("NOTIFIER_STRICT_EXIT").value_or("");
  if (strict != "" && strict != "0" && strict != "1") {
    return malformed("NOTIFIER_STRICT_EXIT", "1, 0 or empty");
  }
  settings.strictExit = strict == "1";
  return settings;
}

}  // namespace notifier
