/*
 * Turns a run's figures into Prometheus text and puts that text in place of the previous file in
 * one step. Rendering only builds a string, from small helpers that format times, escape labels
 * and write each family's heading before its samples. Writing takes any text: it first refuses a
 * path that is not a regular file, then fills a temporary file and renames it over the target. The
 * two halves share no state, so a caller renders first and passes the result on.
 */
#include "notifier/run/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "notifier/base/failure.h"
#include "notifier/base/file_io.h"
#include "notifier/base/unique_fd.h"
#include "notifier/base/utf8.h"
#include "notifier/base/writable_directory.h"

namespace notifier {
namespace {

// The temporary file's name after the target's; mkstemp turns the X's into unique letters.
constexpr std::string_view kTemporarySuffix = ".XXXXXX";

// `milliseconds` as seconds with three decimals: "1797415200.123", "-0.250".
std::string secondsText(long long milliseconds) {
  // The sign is set apart because whole seconds alone would lose it: -250 has magnitude 250, which
  // splits into 0 and 250 and gives "-0.250".
  std::string text = milliseconds < 0 ? "-" : "";
  // Negating in unsigned arithmetic is defined even for the lowest long long, whose positive
  // counterpart does not fit the signed type.
  const unsigned long long magnitude = milliseconds < 0
                                           ? 0ULL - static_cast<unsigned long long>(milliseconds)
                                           : static_cast<unsigned long long>(milliseconds);
  // The remainder loses its leading zeros as a number, so they are put back below: 1005 ms leaves
  // "5", padded with two zeros to "1.005".
  const std::string fraction = std::to_string(magnitude % 1000);
  text.append(std::to_string(magnitude / 1000))
      .append(".")
      .append(3 - fraction.size(), '0')
      .append(fraction);
  return text;
}

long long millisecondsOf(std::chrono::system_clock::time_point time) {
  // floor rounds towards the past, also before the epoch, where a plain duration cast would round
  // towards zero.
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// `value` as a label value: well-formed UTF-8, with the three characters the format escapes.
std::string labelValue(std::string_view value) {
  std::string escaped;
  // Going byte by byte is sound in UTF-8: the three escaped characters are ASCII, and their bytes
  // never occur inside a longer character.
  for (const char c : replaceInvalidUtf8(value)) {
    switch (c) {
      case '\\':
        escaped.append("\\\\");
        break;
      case '"':
        escaped.append("\\\"");
        break;
      case '\n':
        escaped.append("\\n");
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

// Appends a family's "# HELP" and "# TYPE ... gauge" lines. The help texts are the program's own,
// with no backslash or line feed to escape.
void appendFamily(std::string& text, std::string_view name, std::string_view help) {
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" gauge\n");
}

void appendGauge(std::string& text, std::string_view name, std::string_view help,
                 std::string_view value) {
  appendFamily(text, name, help);
  text.append(name).append(" ").append(value).append("\n");
}

// The kMaxCauseLabels most frequent causes (ties by name), the rest summed under
// kOtherCausesLabel.
std::map<std::string, std::size_t> boundedCauses(const std::map<std::string, std::size_t>& causes) {
  // At the limit or under it no kOtherCausesLabel entry is made, so that label does not appear
  // with a count of zero.
  if (causes.size() <= kMaxCauseLabels) return causes;
  std::vector<std::pair<std::string, std::size_t>> byCount(causes.begin(), causes.end());
  std::ranges::sort(byCount, [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::map<std::string, std::size_t> bounded;
  std::size_t others = 0;
  for (std::size_t i = 0; i < byCount.size(); ++i) {
    if (i < kMaxCauseLabels) {
      bounded[byCount[i].first] += byCount[i].second;
    } else {
      others += byCount[i].second;
    }
  }
  // Added, not assigned: a cause whose own name equals kOtherCausesLabel may already hold this
  // key, and its count must survive. With 22 causes of other names, 20 keep their own entry and
  // this one sums the last two, which makes 21 samples.
  bounded[std::string(kOtherCausesLabel)] += others;
  return bounded;
}

}  // namespace

std::string renderMetrics(const RunMetrics& metrics) {
  std::string text;
  appendGauge(text, "notifier_run_start_time_seconds",
              "When the last run started, in seconds since the Unix epoch.",
              secondsText(millisecondsOf(metrics.started)));
  appendGauge(text, "notifier_run_end_time_seconds",
              "When the last run ended, in seconds since the Unix epoch.",
              secondsText(millisecondsOf(metrics.ended)));
  appendGauge(text, "notifier_run_duration_seconds", "How long the last run took, in seconds.",
              secondsText(std::chrono::floor<std::chrono::milliseconds>(metrics.duration).count()));
  if (metrics.statusChecked) {
    appendGauge(text, "notifier_status_check_code",
                "The HTTP status code of the last run's status check; -1 when the operator API "
                "server gave no answer.",
                std::to_string(metrics.statusCheckCode.value_or(-1)));
  }
  appendGauge(text, "notifier_recipients", "Recipients in the last run's configuration.",
              std::to_string(metrics.recipients));
  appendGauge(text, "notifier_delivered", "Recipients the last run delivered the notice to.",
              std::to_string(metrics.delivered));
  // Heading and samples are left out together, so no family is announced without a sample.
  if (!metrics.failedByCause.empty()) {
    appendFamily(text, "notifier_failed",
                 "Recipients whose delivery failed in the last run, by cause.");
    for (const auto& [cause, count] : boundedCauses(metrics.failedByCause)) {
      text.append("notifier_failed{cause=\"")
          .append(labelValue(cause))
          .append("\"} ")
          .append(std::to_string(count))
          .append("\n");
    }
  }
  appendGauge(text, "notifier_unknown",
              "Recipients of the last run whose delivery started and whose outcome is unknown.",
              std::to_string(metrics.unknown));
  if (!metrics.notSentByCause.empty()) {
    appendFamily(text, "notifier_not_sent",
                 "Recipients the last run did not send to, for a limit of the account, by cause.");
    for (const auto& [cause, count] : metrics.notSentByCause) {
      text.append("notifier_not_sent{cause=\"")
          .append(labelValue(cause))
          .append("\"} ")
          .append(std::to_string(count))
          .append("\n");
    }
  }
  appendGauge(text, "notifier_stopped", "1 when a signal stopped the last run before its end.",
              metrics.stopped ? "1" : "0");
  // journal is set only when standings are known; a journal that failed without them must still
  // show as 1, hence the second condition.
  if (metrics.journal || metrics.journalFailed) {
    appendGauge(text, "notifier_journal_failed",
                "1 when the last run could not write its journal, which ended it.",
                metrics.journalFailed ? "1" : "0");
  }
  if (metrics.journal) {
    appendFamily(text, "notifier_journal_recipients",
                 "Recipients of the last run's journal, by where they stand after it: the "
                 "broadcast is complete when none is not_started, in_flight, failed_retryable or "
                 "failed_uncertain.");
    // The cast needs the values of Standing to run from 0 to kStandings - 1 without a gap. A
    // standing that nobody is at still gets its sample, with 0, so the series do not come and go
    // between runs.
    for (std::size_t i = 0; i < kStandings; ++i) {
      const auto standing = static_cast<Standing>(i);
      text.append("notifier_journal_recipients{standing=\"")
          .append(standingName(standing))
          .append("\"} ")
          .append(std::to_string((*metrics.journal)[standing]))
          .append("\n");
    }
  }
  appendGauge(text, "notifier_exit_status", "The exit status of the last run.",
              std::to_string(metrics.exitStatus));
  return text;
}

std::optional<std::string> metricsPathRefusal(const std::string& path) {
  const std::optional<std::string> kind = nonRegularFileKind(path);
  if (!kind) return std::nullopt;
  return path + " is " + *kind +
         ", which the figures would replace; name a regular file (notifier.prom in the "
         "collector's directory)";
}

std::expected<void, std::string> writeMetricsFile(const std::string& path, std::string_view text) {
  // Renamed over, a device or a FIFO that the operator named by mistake would be gone (/dev/null
  // as root, say).
  if (const std::optional<std::string> refused = metricsPathRefusal(path)) {
    // Refused before the temporary file is made, so there is nothing to clean up on this path.
    return std::unexpected("cannot write metrics file: " + *refused);
  }
  // The temporary file must be in the target's own directory: rename does not work across file
  // systems.
  std::string temporary = path;
  temporary.append(kTemporarySuffix);
  // mkostemp writes the chosen letters into temporary itself, so the rename and the unlink below
  // use the real name. A copy of the string made before this call would name no file.
  const UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected(pathFailureText("cannot write metrics file", path, errno));
  // The order matters, and the chain stops at the first step that fails. mkostemp creates the file
  // for its owner alone, so the mode is widened before the collector can meet it under the final
  // name. The sync comes before the rename, or a power cut could leave the new name on contents
  // that never reached the disk.
  const bool written = ::fchmod(fd.get(), kMetricsFileMode) == 0 && writeAll(fd.get(), text) &&
                       ::fsync(fd.get()) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) {
    // Kept before the unlink, which may set errno itself and hide why the write failed.
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(pathFailureText("cannot write metrics file", path, error));
  }
  // The directory is not synced: after a power cut the rename may be lost, which leaves the
  // previous run's file, whole, until the next run writes its own.
  return {};
}

}  // namespace notifier
