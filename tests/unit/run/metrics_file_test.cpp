/*
 * Checks the metrics of a run in two halves: renderMetrics turns a RunMetrics into Prometheus
 * text, and writeMetricsFile puts a text in place of the old file. The rendering tests fill only
 * the fields they need and search the text for whole lines, except the first, which compares all
 * of it. The file tests work in a temporary directory and look at the content, at the names left
 * behind and at the error text, since a failed write must leave the old figures readable.
 */
#include "notifier/run/metrics_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "notifier/base/unique_fd.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using notifier::RunMetrics;

// 2026-12-16T10:00:00.123Z
const std::chrono::system_clock::time_point kStarted =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h + 123ms;

// A file that cannot be opened gives an empty string rather than an error, so the comparison in
// the caller is what fails.
std::string contentOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The order of the names is whatever the directory gives. The callers expect a single name, so
// nothing is sorted; a test expecting several would have to sort first.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(MetricsFileTest, RendersTheRunsFiguresAsGauges) {
  // The duration is a field of its own and differs on purpose from ended minus started, 90.4996 s
  // against 90.5 s, so that a duration worked out from the two times would show. The recipients
  // add up: 996 delivered, 3 failed and 1 unknown make 1000.
  const RunMetrics metrics{
      .started = kStarted,
      .ended = kStarted + 90s + 500ms,
      .duration = 90s + 499'600us,
      .statusChecked = true,
      .statusCheckCode = 200,
      .recipients = 1000,
      .delivered = 996,
      .failedByCause = {{"token cache unreachable", 1},
                        {"errcode 45015 (not written within 48 hours)", 2}},
      .unknown = 1,
      .stopped = false,
      .exitStatus = 1,
  };
  // Compared whole, so the order of the metrics and their HELP and TYPE lines count too. Times are
  // cut to milliseconds, not rounded: 90.4996 s is written as 90.499, not 90.500. With no journal
  // set, no journal metric appears.
  EXPECT_EQ(notifier::renderMetrics(metrics),
            "# HELP notifier_run_start_time_seconds When the last run started, in seconds since "
            "the Unix epoch.\n"
            "# TYPE notifier_run_start_time_seconds gauge\n"
            "notifier_run_start_time_seconds 1797415200.123\n"
            "# HELP notifier_run_end_time_seconds When the last run ended, in seconds since the "
            "Unix epoch.\n"
            "# TYPE notifier_run_end_time_seconds gauge\n"
            "notifier_run_end_time_seconds 1797415290.623\n"
            "# HELP notifier_run_duration_seconds How long the last run took, in seconds.\n"
            "# TYPE notifier_run_duration_seconds gauge\n"
            "notifier_run_duration_seconds 90.499\n"
            "# HELP notifier_status_check_code The HTTP status code of the last run's status "
            "check; -1 when the operator API server gave no answer.\n"
            "# TYPE notifier_status_check_code gauge\n"
            "notifier_status_check_code 200\n"
            "# HELP notifier_recipients Recipients in the last run's configuration.\n"
            "# TYPE notifier_recipients gauge\n"
            "notifier_recipients 1000\n"
            "# HELP notifier_delivered Recipients the last run delivered the notice to.\n"
            "# TYPE notifier_delivered gauge\n"
            "notifier_delivered 996\n"
            "# HELP notifier_failed Recipients whose delivery failed in the last run, by cause.\n"
            "# TYPE notifier_failed gauge\n"
            "notifier_failed{cause=\"errcode 45015 (not written within 48 hours)\"} 2\n"
            "notifier_failed{cause=\"token cache unreachable\"} 1\n"
            "# HELP notifier_unknown Recipients of the last run whose delivery started and whose "
            "outcome is unknown.\n"
            "# TYPE notifier_unknown gauge\n"
            "notifier_unknown 1\n"
            "# HELP notifier_stopped 1 when a signal stopped the last run before its end.\n"
            "# TYPE notifier_stopped gauge\n"
            "notifier_stopped 0\n"
            "# HELP notifier_exit_status The exit status of the last run.\n"
            "# TYPE notifier_exit_status gauge\n"
            "notifier_exit_status 1\n");
}

TEST(MetricsFileTest, NoAnswerNoFailuresAndAStop) {
  // A check that was made but got no answer: statusChecked is true and the code is empty, which is
  // written as -1. The next test covers the check never made.
  const RunMetrics metrics{.started = kStarted,
                           .ended = kStarted + 2s,
                           .duration = 50ms,
                           .statusChecked = true,
                           .statusCheckCode = std::nullopt,
                           .recipients = 5,
                           .delivered = 2,
                           .failedByCause = {},
                           .unknown = 3,
                           .stopped = true,
                           .exitStatus = 143};
  const std::string text = notifier::renderMetrics(metrics);
  // The line break in front ties each match to the start of a line, and the one behind it to the
  // whole value, so that 14 could not pass for 143.
  EXPECT_NE(text.find("\nnotifier_status_check_code -1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nnotifier_run_duration_seconds 0.050\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nnotifier_stopped 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nnotifier_exit_status 143\n"), std::string::npos) << text;
  // Searched by the bare name, so the HELP and TYPE lines must be missing as well when nothing
  // failed.
  EXPECT_EQ(text.find("notifier_failed"), std::string::npos) << text;
}

// A run held back before its status check measured nothing there: no sample rather than a
// sentinel that reads as "no answer". With a journal, where each recipient stands after the run.
TEST(MetricsFileTest, NoCheckMadeLeavesTheCodeOutAndAJournalGivesEveryStanding) {
  using notifier::Standing;
  RunMetrics metrics;
  metrics.exitStatus = 64;
  notifier::StandingCounts journal;
  journal.add(Standing::kNotStarted, 3);
  journal.add(Standing::kInFlight, 2);
  journal.add(Standing::kFailedRetryable, 1);
  metrics.journal = journal;
  const std::string text = notifier::renderMetrics(metrics);
  EXPECT_EQ(text.find("notifier_status_check_code"), std::string::npos) << text;
  EXPECT_NE(
      text.find("\nnotifier_stopped 0\n# HELP notifier_journal_failed 1 when the last run could "
                "not write its journal, which ended it.\n# TYPE notifier_journal_failed "
                "gauge\nnotifier_journal_failed 0\n"),
      std::string::npos)
      << text;
  // Standings nobody is in are written as 0 rather than left out. The HELP line at the end pins
  // the place of the block, just before the exit status.
  EXPECT_NE(text.find("\nnotifier_journal_recipients{standing=\"not_started\"} 3\n"
                      "notifier_journal_recipients{standing=\"in_flight\"} 2\n"
                      "notifier_journal_recipients{standing=\"delivered\"} 0\n"
                      "notifier_journal_recipients{standing=\"failed_retryable\"} 1\n"
                      "notifier_journal_recipients{standing=\"failed_uncertain\"} 0\n"
                      "notifier_journal_recipients{standing=\"failed_for_good\"} 0\n"
                      "# HELP notifier_exit_status"),
            std::string::npos)
      << text;
  metrics.journal.reset();
  // The shorter name covers both journal metrics: without counts and without a failure, neither
  // may appear.
  EXPECT_EQ(notifier::renderMetrics(metrics).find("notifier_journal"), std::string::npos);
  // A journal that could not be made at all still says so.
  metrics.journalFailed = true;
  EXPECT_NE(notifier::renderMetrics(metrics).find("\nnotifier_journal_failed 1\n"),
            std::string::npos);
}

TEST(MetricsFileTest, NamesTheMostFrequentCausesAndSumsTheRestAsOther) {
  RunMetrics metrics;
  // Causes "cause 01" to "cause 25", each failing as often as its number.
  for (int n = 1; n <= 25; ++n) {
    // Padded to two digits so that no name is the beginning of another: a search for "cause 2"
    // would also find "cause 25".
    metrics.failedByCause[(n < 10 ? "cause 0" : "cause ") + std::to_string(n)] =
        static_cast<std::size_t>(n);
  }
  const std::string text = notifier::renderMetrics(metrics);
  std::size_t samples = 0;
  // The brace keeps to samples, since HELP and TYPE lines begin with "#". The search goes on one
  // character past each match, so none is counted twice.
  for (std::size_t at = text.find("\nnotifier_failed{"); at != std::string::npos;
       at = text.find("\nnotifier_failed{", at + 1)) {
    ++samples;
  }
  // The figures below hold for a limit of 20 names: causes 06 to 25 are named and 01 to 05 go into
  // "other", 21 samples in all. Another limit needs other figures.
  EXPECT_EQ(samples, notifier::kMaxCauseLabels + 1) << text;
  EXPECT_NE(text.find("\nnotifier_failed{cause=\"cause 06\"} 6\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("cause 05"), std::string::npos) << text;
  // 1 + 2 + 3 + 4 + 5: the five least frequent.
  EXPECT_NE(text.find("\nnotifier_failed{cause=\"other\"} 15\n"), std::string::npos) << text;
}

TEST(MetricsFileTest, EscapesLabelValuesAsTheFormatRequires) {
  struct Case {
    std::string cause;
    std::string label;
  };
  // Backslash, quote and line break are escaped, a tab is not, and a byte that is not valid UTF-8
  // becomes U+FFFD, the bytes EF BF BD. The case with all three specials in a row shows that a
  // backslash added by one escape is not escaped again by another.
  const Case cases[] = {
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\temp)", R"(C:\\temp)"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"tab\tstays", "tab\tstays"},
  };
  for (const Case& c : cases) {
    RunMetrics metrics;
    metrics.failedByCause = {{c.cause, 1}};
    const std::string text = notifier::renderMetrics(metrics);
    const std::string line = "\nnotifier_failed{cause=\"" + c.label + "\"} 1\n";
    EXPECT_NE(text.find(line), std::string::npos) << c.label << "\n" << text;
  }
}

TEST(MetricsFileTest, ReplacesTheFileWholeAndLeavesNothingElse) {
  const TempDir dir;
  const std::string path = dir.write("notifier.prom", "old figures\n");
  // A reader that opened the old file before the write keeps reading it whole.
  const notifier::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());

  ASSERT_TRUE(notifier::writeMetricsFile(path, "new figures\n").has_value());
  EXPECT_EQ(contentOf(path), "new figures\n");
  std::string old(64, '\0');
  const ssize_t got = ::pread(reader.get(), old.data(), old.size(), 0);
  // Must stop the test here: a negative result cast to size_t would ask resize for an enormous
  // string.
  ASSERT_GE(got, 0);
  old.resize(static_cast<std::size_t>(got));
  // Had the file been emptied and rewritten in place, this descriptor would now show the new
  // figures. The old ones show that the path was given to a new file.
  EXPECT_EQ(old, "old figures\n");
  // Any temporary file used on the way must be gone by now.
  EXPECT_EQ(namesIn(dir.path("")), std::vector<std::string>{"notifier.prom"});
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions with the set-user-ID, set-group-ID
  // and sticky bits, so none of those may be set unasked.
  EXPECT_EQ(status.st_mode & 07777, notifier::kMetricsFileMode);
}

TEST(MetricsFileTest, AFailureLeavesTheOldFileAsItWas) {
  const TempDir dir;
  // The temporary name is longer than the target's: a name at the limit leaves it no room.
  const std::string path = dir.write(std::string(NAME_MAX, 'm'), "old figures\n");
  const auto written = notifier::writeMetricsFile(path, "new figures\n");
  ASSERT_FALSE(written.has_value());
  // The error names the target the caller asked for, not the temporary file whose name was too
  // long.
  EXPECT_EQ(written.error(),
            "cannot write metrics file " + path + ": " + std::strerror(ENAMETOOLONG));
  EXPECT_EQ(contentOf(path), "old figures\n");
  EXPECT_EQ(namesIn(dir.path("")), std::vector<std::string>{std::string(NAME_MAX, 'm')});

  // The directory is missing, and the write must fail rather than create it.
  const std::string missing = dir.path("missing/notifier.prom");
  const auto none = notifier::writeMetricsFile(missing, "new figures\n");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "cannot write metrics file " + missing + ": " + std::strerror(ENOENT));
}

}  // namespace
