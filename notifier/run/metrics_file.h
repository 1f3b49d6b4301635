// The run's figures for Prometheus, through node_exporter's textfile collector: a file in the
// Prometheus text format that the collector reads at every scrape. The file is replaced whole, so
// that a scrape sees the last run's figures or the one's before, never half of either.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "notifier/journal/journal_ledger.h"

namespace notifier {

// The collector runs as a user of its own and must read the file.
inline constexpr unsigned kMetricsFileMode = 0644;

struct RunMetrics {
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  // Measured on a monotonic clock, which the wall clock's steps do not disturb.
  std::chrono::steady_clock::duration duration{};
  // Whether the run made its status check, and its HTTP status code; nullopt when the operator
  // API server gave no answer.
  bool statusChecked = false;
  std::optional<long> statusCheckCode;
  std::size_t recipients = 0;
  std::size_t delivered = 0;
  std::map<std::string, std::size_t> failedByCause;
  // Recipients of the run's journal started with no outcome known when the run ended (in flight
  // when an earlier run was killed, and not sent to again); 0 without a journal.
  std::size_t unknown = 0;
  bool stopped = false;  // a signal stopped the run before its end
  // Recipients not sent for a limit of the account (NOTIFIER_RESPECT_LIMITS), by the limit's cause.
  std::map<std::string, std::size_t> notSentByCause{};
  int exitStatus = 0;
  // Where every recipient of the run's journal stands after the run; nullopt without a journal.
  std::optional<StandingCounts> journal{};
  // The journal could not be written: that, not a signal that came too, ended the run.
  bool journalFailed = false;
};

// notifier_failed names at most this many causes, the most frequent; the others are summed under
// kOtherCausesLabel, so that a peer with endless ways to fail cannot flood the collector.
inline constexpr std::size_t kMaxCauseLabels = 20;
inline constexpr std::string_view kOtherCausesLabel = "other";

// The figures as gauges in the Prometheus text exposition format: for each, a "# HELP" and a
// "# TYPE <name> gauge" line and its sample, in this order: notifier_run_start_time_seconds,
// notifier_run_end_time_seconds (both seconds since the Unix epoch, to the millisecond),
// notifier_run_duration_seconds, notifier_status_check_code (-1 when no answer came; left out
// when the run made no status check),
// notifier_recipients, notifier_delivered, notifier_failed{cause="..."} (one sample per cause in
// the causes' byte order, at most kMaxCauseLabels of them and kOtherCausesLabel; the family is
// left out when nothing failed), notifier_unknown, notifier_not_sent{cause="..."} (left out when
// none), notifier_stopped (0 or 1), notifier_journal_failed (0 or 1; left out without a journal
// unless 1), notifier_journal_recipients{standing="..."} (one sample per
// standing in the Standing's order, by standingName; left out without a journal),
// notifier_exit_status (the process's exit status). Label values are UTF-8 (bytes outside it as
// U+FFFD) with backslash, double quote and line feed escaped as the format requires. Every line
// ends with a line feed. Never fails.
std::string renderMetrics(const RunMetrics& metrics);

// Why `path` cannot take the figures though its directory may: it exists (a link is followed) and
// is no regular file, "<path> is a character device, which the figures would replace; name a
// regular file ..."; nullopt when it is a regular file or does not exist.
std::optional<std::string> metricsPathRefusal(const std::string& path);

// Replaces the file at `path` with `text`: writes a temporary file beside it ("<path>.XXXXXX",
// which the collector passes over for not ending in ".prom"), mode kMetricsFileMode, syncs it and
// renames it over `path`, so that a reader of `path` sees the old file or the new one, whole.
// Fails with "cannot write metrics file <path>: <reason>" (a missing directory, a full disk), or
// "cannot write metrics file: " and metricsPathRefusal's text for a path that is no regular file,
// leaving the file at `path` as it was and no temporary file behind.
std::expected<void, std::string> writeMetricsFile(const std::string& path, std::string_view text);

}  // namespace notifier
