// The deployment settings, read once from the environment before anything else happens.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "notifier/base/environment.h"
#include "notifier/cipher_settings.h"
#include "notifier/net/host_and_port.h"
#include "util/identifier_cipher.h"

namespace notifier {

struct Settings {
  std::string messageFilePath;   // NOTIFIER_MESSAGE_FILE
  std::string configFilePath;    // NOTIFIER_CONFIG_FILE
  HostAndPort statusServer;      // NOTIFIER_STATUS_HOST: the operator API server
  HostAndPort tokenCacheServer;  // NOTIFIER_TOKEN_CACHE: the memcached server
  std::string appID;             // NOTIFIER_APP_ID: also the token cache key
  std::string wechatAPIBase;     // NOTIFIER_WECHAT_API: "https://host[:port]", no path
  // NOTIFIER_IDENTIFIER_KEY and NOTIFIER_IDENTIFIER_IV. The key may be empty or of a bad length
  // here: the command line can still supply one, and otherwise deciphering refuses it.
  util::IdentifierCipher identifierCipher;
  bool strictExit = false;  // NOTIFIER_STRICT_EXIT=1
  // NOTIFIER_CONCURRENCY: sends under way at once, 1 (the default: one after the other) to 256.
  std::size_t concurrency = 1;
  // NOTIFIER_RATE: sends started a second at most; unset for no limit.
  std::optional<unsigned> rate;
  // NOTIFIER_JOURNAL_DIR: where each run keeps its journal, and the lock that lets one run at a
  // time use it; unset for no journal (and no clean stop on a signal).
  std::optional<std::string> journalDirectory;
  // NOTIFIER_JOURNAL_KEEP_DAYS: journals of the directory that leave nobody to any command, are
  // not the newest of their notice and were last written more than this long ago are removed at
  // a run's start; unset keeps every journal.
  std::optional<std::chrono::days> journalKeepDays;
  // NOTIFIER_LOCK_WAIT: how long a run that finds the journal directory held by another waits for
  // it before it gives up (exit 75); 0, the default, gives up at once.
  std::chrono::seconds lockWait{0};
  // NOTIFIER_METRICS_FILE: the file that gets the run's figures at its end; unset for none.
  std::optional<std::string> metricsFile;
  // NOTIFIER_RESPECT_LIMITS=1: WeChat's refusals for the account's limits pause, pace or stop the
  // starts instead of each being that recipient's failure.
  bool respectLimits = false;
};

// Reads and checks every setting's form. A variable that is set but empty counts as unset wherever
// unset has a default (all but NOTIFIER_STATUS_HOST, NOTIFIER_APP_ID and NOTIFIER_IDENTIFIER_IV,
// which must have a value; an empty NOTIFIER_IDENTIFIER_KEY is the empty key, as unset is).
// Touches no file: whether the journal directory and the metrics file's directory can take files
// is for their users to ask (journal/directory_lock.h's checkJournalDirectorySetting,
// base/writable_directory.h). Fails with one line naming every variable that is missing or
// malformed, in the order above, their sentences joined by "; "; it never holds a variable's
// value. A NOTIFIER_WECHAT_API with a trailing slash is taken without it.
std::expected<Settings, std::string> loadSettings(const EnvironmentLookup& lookup);

// The directory NOTIFIER_METRICS_FILE is written in: its parent, or "." for a bare name.
std::string metricsDirectory(const std::string& metricsFile);

// Why `concurrency` sends at once do not fit a process that may open `descriptorLimit`
// descriptors (base/descriptor_limit.h): "NOTIFIER_CONCURRENCY=256 needs 290 open descriptors,
// but this process may open only 200 (ulimit -n); lower NOTIFIER_CONCURRENCY or raise the
// limit". nullopt when they fit; one send at a time always does. The run refuses on it, and
// --check fails its settings line on it.
std::optional<std::string> concurrencyShortfall(std::size_t concurrency,
                                                std::size_t descriptorLimit);

}  // namespace notifier
