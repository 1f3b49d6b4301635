#include "notifier/settings.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "notifier/base/descriptor_limit.h"

namespace notifier {
namespace {

constexpr std::string_view kDefaultMessageFile = "/etc/test.txt";
constexpr std::string_view kDefaultConfigFile = "/etc/conf.json";
constexpr std::string_view kDefaultTokenCache = "localhost:11211";
constexpr std::string_view kDefaultWechatAPI = "https://api.weixin.qq.com";
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;
constexpr std::uint16_t kMemcachedPort = 11211;
// Far above what WeChat's quotas allow; beyond it a rate is surely a typing error.
constexpr unsigned kMaxRate = 1000000;
// A hundred years: beyond it a number of days to keep journals is surely a typing error.
constexpr unsigned kMaxKeepDays = 36500;
// A day: a run that waits longer for another would overlap the next day's.
constexpr unsigned kMaxLockWaitSeconds = 86400;

bool isLowerHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Decimal digits only, no sign or blank, within [low, high].
std::optional<unsigned> parseWholeNumber(std::string_view text, unsigned low, std::size_t high) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

std::string malformed(const char* name, std::string_view expected) {
  return std::string(name) + " must be " + std::string(expected);
}

// The settings whose unset value is a documented default. An environment file or a unit often
// leaves a variable set but empty ("NOTIFIER_JOURNAL_DIR="), meaning "not set": so it is taken.
constexpr std::string_view kEmptyMeansUnset[] = {
    "NOTIFIER_MESSAGE_FILE", "NOTIFIER_CONFIG_FILE",       "NOTIFIER_TOKEN_CACHE",
    "NOTIFIER_WECHAT_API",   "NOTIFIER_STRICT_EXIT",       "NOTIFIER_CONCURRENCY",
    "NOTIFIER_RATE",         "NOTIFIER_RESPECT_LIMITS",    "NOTIFIER_JOURNAL_DIR",
    "NOTIFIER_METRICS_FILE", "NOTIFIER_JOURNAL_KEEP_DAYS", "NOTIFIER_LOCK_WAIT",
};

EnvironmentLookup emptyAsUnset(const EnvironmentLookup& lookup) {
  return [&lookup](const char* name) -> std::optional<std::string> {
    std::optional<std::string> value = lookup(name);
    if (value && value->empty() &&
        std::ranges::find(kEmptyMeansUnset, name) != std::end(kEmptyMeansUnset)) {
      return std::nullopt;
    }
    return value;
  };
}

// The settings that change the run's shape or what it leaves behind, each off unless set.
void loadOptInSettings(const EnvironmentLookup& lookup, Settings& settings,
                       std::vector<std::string>& faults) {
  const std::string strict = lookup("NOTIFIER_STRICT_EXIT").value_or("0");
  if (strict != "0" && strict != "1")
    faults.push_back(malformed("NOTIFIER_STRICT_EXIT", "1, 0 or empty"));
  settings.strictExit = strict == "1";

  if (const std::optional<std::string> concurrency = lookup("NOTIFIER_CONCURRENCY")) {
    const std::optional<unsigned> value = parseWholeNumber(*concurrency, 1, kMaxConcurrency);
    if (value) {
      settings.concurrency = *value;
    } else {
      faults.push_back(malformed("NOTIFIER_CONCURRENCY", "a whole number from 1 to 256"));
    }
  }
  if (const std::optional<std::string> rate = lookup("NOTIFIER_RATE")) {
    settings.rate = parseWholeNumber(*rate, 1, kMaxRate);
    if (!settings.rate) {
      faults.push_back(
          malformed("NOTIFIER_RATE", "a whole number of sends a second, from 1 to 1000000"));
    }
  }
  if (const std::optional<std::string> limits = lookup("NOTIFIER_RESPECT_LIMITS")) {
    if (*limits != "0" && *limits != "1")
      faults.push_back(malformed("NOTIFIER_RESPECT_LIMITS", "1, 0 or unset"));
    settings.respectLimits = *limits == "1";
  }
  // Whether the directories can take the files is asked where they are used: the run refuses a
  // journal directory it cannot use, reports a metrics file it could not write at its end, and
  // --check reports both on lines of their own.
  if (std::optional<std::string> directory = lookup("NOTIFIER_JOURNAL_DIR")) {
    settings.journalDirectory = std::move(*directory);
  }
  if (const std::optional<std::string> keep = lookup("NOTIFIER_JOURNAL_KEEP_DAYS")) {
    const std::optional<unsigned> days = parseWholeNumber(*keep, 1, kMaxKeepDays);
    if (days) {
      settings.journalKeepDays = std::chrono::days(*days);
    } else {
      faults.push_back(
          malformed("NOTIFIER_JOURNAL_KEEP_DAYS", "a whole number of days, 1 to 36500"));
    }
  }
  if (const std::optional<std::string> wait = lookup("NOTIFIER_LOCK_WAIT")) {
    if (const std::optional<unsigned> seconds = parseWholeNumber(*wait, 0, kMaxLockWaitSeconds)) {
      settings.lockWait = std::chrono::seconds(*seconds);
    } else {
      faults.push_back(malformed("NOTIFIER_LOCK_WAIT", "a whole number of seconds, 0 to 86400"));
    }
  }
  if (std::optional<std::string> metrics = lookup("NOTIFIER_METRICS_FILE")) {
    const std::filesystem::path name = std::filesystem::path(*metrics).filename();
    if (name.empty() || name == "." || name == "..") {
      faults.push_back(malformed("NOTIFIER_METRICS_FILE", "a file path"));
    } else {
      settings.metricsFile = std::move(*metrics);
    }
  }
}

}  // namespace

std::expected<Settings, std::string> loadSettings(const EnvironmentLookup& environment) {
  const EnvironmentLookup lookup = emptyAsUnset(environment);
  Settings settings;
  // Every fault at once: an operator who mends one setting after another, a run each, would
  // otherwise meet them one per run.
  std::vector<std::string> faults;
  const auto valueOr = [&](const char* name, std::string_view fallback) {
    return lookup(name).value_or(std::string(fallback));
  };

  settings.messageFilePath = valueOr("NOTIFIER_MESSAGE_FILE", kDefaultMessageFile);
  if (settings.messageFilePath.empty()) {
    faults.push_back(malformed("NOTIFIER_MESSAGE_FILE", "a file path"));
  }
  settings.configFilePath = valueOr("NOTIFIER_CONFIG_FILE", kDefaultConfigFile);
  if (settings.configFilePath.empty()) {
    faults.push_back(malformed("NOTIFIER_CONFIG_FILE", "a file path"));
  }

  if (const std::optional<std::string> statusHost = lookup("NOTIFIER_STATUS_HOST"); !statusHost) {
    faults.emplace_back("NOTIFIER_STATUS_HOST is not set");
  } else if (const std::optional<HostAndPort> server = parseHostAndPort(*statusHost, kHttpPort)) {
    settings.statusServer = *server;
  } else {
    faults.push_back(malformed("NOTIFIER_STATUS_HOST", "a host name, optionally with :port"));
  }

  if (const std::optional<HostAndPort> tokenCache =
          parseHostAndPort(valueOr("NOTIFIER_TOKEN_CACHE", kDefaultTokenCache), kMemcachedPort)) {
    settings.tokenCacheServer = *tokenCache;
  } else {
    faults.push_back(malformed("NOTIFIER_TOKEN_CACHE", "host:port ([address]:port for IPv6)"));
  }

  if (const std::optional<std::string> appID = lookup("NOTIFIER_APP_ID"); !appID) {
    faults.emplace_back("NOTIFIER_APP_ID is not set");
  } else if (appID->size() != 18 || !appID->starts_with("wx") ||
             !std::all_of(appID->begin() + 2, appID->end(), isLowerHexDigit)) {
    faults.push_back(
        malformed("NOTIFIER_APP_ID", "\"wx\" followed by 16 lowercase hexadecimal digits"));
  } else {
    settings.appID = *appID;
  }

  settings.wechatAPIBase = valueOr("NOTIFIER_WECHAT_API", kDefaultWechatAPI);
  // "https://host/", as a URL is often written, names the same server.
  if (settings.wechatAPIBase.ends_with("/") && !settings.wechatAPIBase.ends_with("//")) {
    settings.wechatAPIBase.pop_back();
  }
  constexpr std::string_view kHttps = "https://";
  if (!settings.wechatAPIBase.starts_with(kHttps) ||
      !parseHostAndPort(std::string_view(settings.wechatAPIBase).substr(kHttps.size()),
                        kHttpsPort)) {
    faults.push_back(
        malformed("NOTIFIER_WECHAT_API", "https:// followed by a host, optionally with :port"));
  }

  if (std::expected<util::IdentifierCipher, std::string> identifierCipher =
          loadIdentifierCipher(lookup)) {
    settings.identifierCipher = std::move(*identifierCipher);
  } else {
    faults.push_back(std::move(identifierCipher.error()));
  }

  loadOptInSettings(lookup, settings, faults);
  if (faults.empty()) return settings;
  std::string text = std::move(faults.front());
  for (std::size_t i = 1; i < faults.size(); ++i) text.append("; ").append(faults[i]);
  return std::unexpected(std::move(text));
}

std::string metricsDirectory(const std::string& metricsFile) {
  const std::filesystem::path file(metricsFile);
  return file.has_parent_path() ? file.parent_path().string() : std::string(".");
}

std::optional<std::string> concurrencyShortfall(std::size_t concurrency,
                                                std::size_t descriptorLimit) {
  // One send at a time holds one connection, which any limit a process can run under leaves room
  // for.
  if (concurrency <= 1 || descriptorsNeeded(concurrency) <= descriptorLimit) return std::nullopt;
  return "NOTIFIER_CONCURRENCY=" + std::to_string(concurrency) + " needs " +
         std::to_string(descriptorsNeeded(concurrency)) +
         " open descriptors, but this process may open only " + std::to_string(descriptorLimit) +
         " (ulimit -n); lower NOTIFIER_CONCURRENCY or raise the limit";
}

}  // namespace notifier
