// An operator's life, simulated: for each seed, a random history of runs (plain, --fresh,
// --resume, --resume=unknown, --retry-failed; with and without NOTIFIER_RESPECT_LIMITS; one to
// eight sends at once) against a random outside (failures of every kind, refusals for the
// account's limits, a status check that refuses, stops, kills at any moment or byte, a full disk),
// then the operator following the advice with WeChat healthy until it names nothing. The run is
// the one that ships, reaching its outside through its one seam. After every run:
// - nobody is taken by WeChat twice in one journal, unless the operator sent again, with
//   --resume=unknown, to one whose outcome was unknown or uncertain;
// - every figure printed and every metric is what the journal on disk, replayed, says;
// - the exit status is the one documented for what happened.
// Once the advice names nothing, everybody whose failures were not all final has the notice.
//
// NOTIFIER_SIM_SEEDS=A or A-B chooses the seeds (a failing seed prints the command that replays
// it); NOTIFIER_SIM_VERBOSE=1 prints every history.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "notifier/exit_status.h"
#include "notifier/journal/journal_advice.h"
#include "notifier/journal/journal_reader.h"
#include "notifier/run/notifier_run.h"
#include "notifier/settings.h"
#include "sim_outside.h"
#include "util/cryption.h"

namespace sim {
namespace {

using notifier::Command;
using notifier::JournalLedger;
using notifier::JournalRequest;
using notifier::Standing;
using Environment = std::map<std::string, std::string>;

const char* const kKey = "sim-key-for-tests-only-012345678";
const char* const kIv = "000102030405060708090a0b0c0d0e0f";

notifier::EnvironmentLookup lookupIn(const Environment& environment) {
  return [environment](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

Command commandOf(JournalRequest request) {
  switch (request) {
    case JournalRequest::kResume:
      return Command::kResume;
    case JournalRequest::kResumeUnknown:
      return Command::kResumeUnknown;
    case JournalRequest::kRetryFailed:
      return Command::kRetryFailed;
    case JournalRequest::kSendFresh:
      return Command::kFresh;
    case JournalRequest::kSend:
      break;
  }
  return Command::kRun;
}

// The commands a line of advice names, in order; nullopt when the line gives no advice.
std::optional<std::vector<notifier::AdvisedCommand>> adviceIn(const std::string& line) {
  if (line.find("nobody is left to send to") != std::string::npos) {
    return std::vector<notifier::AdvisedCommand>{};
  }
  static const std::regex named(
      R"(notifier (--resume=unknown|--resume|--retry-failed) (?:sends )?to (\d+) )");
  std::vector<notifier::AdvisedCommand> advice;
  for (std::sregex_iterator it(line.begin(), line.end(), named), end; it != end; ++it) {
    const std::string flag = (*it)[1];
    const JournalRequest request = flag == "--resume"         ? JournalRequest::kResume
                                   : flag == "--retry-failed" ? JournalRequest::kRetryFailed
                                                              : JournalRequest::kResumeUnknown;
    advice.push_back({request, std::stoul((*it)[2])});
  }
  if (advice.empty()) return std::nullopt;
  return advice;
}

// The last advice the lines give, if any does.
std::optional<std::vector<notifier::AdvisedCommand>> lastAdvice(const std::string& err) {
  std::optional<std::vector<notifier::AdvisedCommand>> found;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (auto advice = adviceIn(line)) found = std::move(advice);
  }
  return found;
}

// "name{labels} value" lines of a metrics file.
std::map<std::string, std::string> samplesIn(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

struct Played {
  Command command;
  std::optional<int> status;  // nullopt: killed
  std::string out;
  std::string err;
  Observed observed;
};

class History {
 public:
  explicit History(std::uint64_t seed) : seed_(seed), rng_(seed) {
    std::string pattern = (base() / "notifier-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "journal");
    recipients_ = std::uniform_int_distribution<std::size_t>(1, 12)(rng_);
    writeInputs();
  }
  History(const History&) = delete;
  History& operator=(const History&) = delete;
  ~History() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Plays the history; returns the faults found, empty when none.
  std::vector<std::string> play() {
    // A broadcast first, then what an operator might run after it, whatever it left.
    playRun(Command::kRun, Weather::drawn(rng_));
    const int runs = std::uniform_int_distribution<int>(0, 6)(rng_);
    for (int i = 0; i < runs && faults_.empty(); ++i) playRandomRun();
    if (faults_.empty()) followTheAdvice();
    return faults_;
  }

  std::size_t runsPlayed() const { return log_.size(); }
  std::size_t recipients() const { return recipients_; }
  std::size_t posts() const { return posts_; }
  std::string log() const {
    std::string text;
    for (const std::string& entry : log_) text.append(entry).append("\n");
    return text;
  }

 private:
  static std::filesystem::path base() {
    return std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
  }

  void writeInputs() {
    const std::string message = "notice " + std::to_string(seed_);
    std::ofstream(dir_ / "message.txt", std::ios::binary) << message;
    environment_ = {
        {"NOTIFIER_MESSAGE_FILE", (dir_ / "message.txt").string()},
        {"NOTIFIER_CONFIG_FILE", (dir_ / "conf.json").string()},
        {"NOTIFIER_STATUS_HOST", "status.invalid"},
        {"NOTIFIER_APP_ID", "wx0123456789abcdef"},
        {"NOTIFIER_IDENTIFIER_KEY", kKey},
        {"NOTIFIER_IDENTIFIER_IV", kIv},
        {"NOTIFIER_JOURNAL_DIR", (dir_ / "journal").string()},
        {"NOTIFIER_METRICS_FILE", (dir_ / "notifier.prom").string()},
    };
    const auto settings = notifier::loadSettings(lookupIn(environment_));
    if (!settings) std::abort();
    std::string config = R"({"Pid":[)";
    followers_.takes.assign(recipients_, 0);
    for (std::size_t p = 1; p <= recipients_; ++p) {
      const std::string openid = "oSimFollower" + std::to_string(p) + "x" + std::to_string(seed_);
      followers_.positionOf[openid] = p;
      const auto hex = util::encipherIdentifier(openid, settings->identifierCipher);
      if (p > 1) config.append(",");
      config.append(R"({"Oid":")").append(*hex).append(R"("})");
    }
    std::ofstream(dir_ / "conf.json", std::ios::binary) << config << "]}";
  }

  // The journal the next run would read: the newest that holds a record.
  struct Current {
    std::string path;
    JournalLedger ledger;
    std::size_t segments = 0;
  };
  std::optional<Current> current() {
    const auto directory = notifier::JournalDirectory::open((dir_ / "journal").string());
    if (!directory) return std::nullopt;
    const auto journals = notifier::journalsNewestFirst(*directory);
    if (!journals) return std::nullopt;
    for (const auto& entry : *journals) {
      auto contents = notifier::readJournal(entry.path);
      if (contents) return Current{entry.path, contents->ledger(), contents->segments()};
      if (contents.error().kind != notifier::JournalFault::kNoRecord) {
        fault("journal left unreadable: " + contents.error().text);
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  void playRandomRun() {
    const Command commands[] = {Command::kRun, Command::kFresh, Command::kResume,
                                Command::kResumeUnknown, Command::kRetryFailed};
    const Command command = commands[std::uniform_int_distribution<int>(0, 4)(rng_)];
    playRun(command, Weather::drawn(rng_));
  }

  void followTheAdvice() {
    std::optional<std::vector<notifier::AdvisedCommand>> advice;
    const Played* last = lastPlayed_ ? &*lastPlayed_ : nullptr;
    if (last != nullptr && last->status) advice = lastAdvice(last->err);
    for (int step = 0; step < 12; ++step) {
      if (!advice) {
        // Nothing said what to run (a kill, or a run that advised nothing): --resume asks the
        // journal, and says what else it leaves.
        const Played& resumed = playRun(Command::kResume, Weather::healthy());
        if (!faults_.empty()) return;
        advice = lastAdvice(resumed.err);
        if (!advice && resumed.status == notifier::kExitNoJournal) {
          playRun(Command::kRun, Weather::healthy());
          if (!faults_.empty()) return;
          advice = lastAdvice(lastPlayed_->err);
        }
        if (!advice) advice.emplace();  // nothing left to name
      }
      if (advice->empty()) return checkEverybodyReached();
      const Played& run = playRun(commandOf(advice->front().request), Weather::healthy());
      if (!faults_.empty()) return;
      advice = lastAdvice(run.err);
      if (!advice && run.status == notifier::kExitSuccess) advice.emplace();
    }
    fault("the advice still names a command after 12 runs that followed it");
  }

  void checkEverybodyReached() {
    const std::optional<Current> now = current();
    if (!now) return fault("no journal once the advice named nothing");
    for (std::size_t p = 1; p <= recipients_; ++p) {
      const Standing standing = now->ledger.standing(p);
      if (standing == Standing::kFailedForGood) continue;
      if (standing != Standing::kDelivered) {
        fault("recipient " + std::to_string(p) + " stands " +
              std::string(notifier::standingName(standing)) + " once the advice named nothing");
      } else if (takes_[now->path][p] == 0) {
        fault("recipient " + std::to_string(p) + " delivered but never taken by WeChat");
      }
    }
  }

  const Played& playRun(Command command, Weather weather) {
    const std::size_t concurrency = std::uniform_int_distribution<std::size_t>(1, 8)(rng_);
    const bool respectLimits = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
    Environment environment = environment_;
    environment["NOTIFIER_CONCURRENCY"] = std::to_string(concurrency);
    if (respectLimits) environment["NOTIFIER_RESPECT_LIMITS"] = "1";

    const std::optional<Current> before = current();
    const auto journalsBefore = journalPaths();
    if (before && command == Command::kResumeUnknown) {
      for (std::size_t p = 1; p <= recipients_; ++p) {
        const Standing s = before->ledger.standing(p);
        if (s == Standing::kInFlight || s == Standing::kFailedUncertain)
          ++allowed_[before->path][p];
      }
    }
    std::filesystem::remove(dir_ / "notifier.prom");

    SimOutside outside(weather, followers_, rng_, lookupIn(environment));
    Played played{.command = command, .status = {}, .out = {}, .err = {}, .observed = {}};
    capture(
        [&] {
          const char* argv[] = {"notifier", flagOf(command), nullptr};
          const int argc = command == Command::kRun ? 1 : 2;
          try {
            notifier::NotifierRun run(command, argc, argv, outside.outside());
            played.status = run.execute();
          } catch (const SimulatedKill&) {
            outside.noteKilled();
          }
        },
        played.out, played.err);
    played.observed = outside.observed();
    posts_ += played.observed.takenNow.size();

    const std::optional<Current> after = current();
    const bool madeNew = journalPaths().size() > journalsBefore.size();
    std::ostringstream entry;
    entry << "run " << log_.size() + 1 << ": " << (argvText(command)) << " C=" << concurrency
          << (respectLimits ? " limits" : "") << " | failures " << weather.failureRate << " stop@"
          << weather.stopAtEvent << " kill@" << weather.killAtEvent << " killbyte@"
          << weather.killAtByte << " full@" << weather.fullAtByte << " status "
          << (weather.statusCode ? std::to_string(*weather.statusCode) : "none") << " | exit "
          << (played.status ? std::to_string(*played.status) : "killed")
          << "\n  stdout: " << played.out << "  stderr: " << played.err;
    log_.push_back(entry.str());

    checkTakes(played, after);
    if (played.status) {
      checkStatus(played, before, madeNew, respectLimits);
      const bool wroteSegment =
          after && (madeNew || (before && after->segments > before->segments));
      if (after) checkFigures(played, after->ledger, madeNew || before.has_value(), wroteSegment);
    }
    lastPlayed_ = played;
    return *lastPlayed_;
  }

  static const char* flagOf(Command command) {
    switch (command) {
      case Command::kResume:
        return "--resume";
      case Command::kResumeUnknown:
        return "--resume=unknown";
      case Command::kRetryFailed:
        return "--retry-failed";
      case Command::kFresh:
        return "--fresh";
      default:
        return nullptr;
    }
  }
  static std::string argvText(Command command) {
    const char* flag = flagOf(command);
    return flag == nullptr ? "notifier" : std::string("notifier ") + flag;
  }

  std::set<std::string> journalPaths() const {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "journal")) {
      if (entry.path().extension() == ".jsonl") paths.insert(entry.path().string());
    }
    return paths;
  }

  // Runs `body` with standard output and standard error written to files, read back after.
  template <typename Body>
  void capture(Body body, std::string& out, std::string& err) {
    const std::string outPath = (dir_ / "stdout").string();
    const std::string errPath = (dir_ / "stderr").string();
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    body();
    std::fflush(stdout);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    for (const int fd : {savedOut, savedErr, outFd, errFd}) ::close(fd);
    out = readFile(outPath);
    err = readFile(errPath);
  }

  // Nobody is taken twice in one journal, but for a second post the operator asked for.
  void checkTakes(const Played& played, const std::optional<Current>& after) {
    if (played.observed.takenNow.empty()) return;
    if (!after) return fault("WeChat took posts of a run that left no journal");
    for (const std::size_t p : played.observed.takenNow) {
      const std::size_t takes = ++takes_[after->path][p];
      if (takes > 1 + allowed_[after->path][p]) {
        fault("recipient " + std::to_string(p) + " taken " + std::to_string(takes) + " times in " +
              after->path);
      }
    }
  }

  // The exit status the documentation gives for what happened.
  void checkStatus(const Played& played, const std::optional<Current>& before, bool madeNew,
                   bool respectLimits) {
    const int status = *played.status;
    const Observed& seen = played.observed;
    const JournalRequest request = notifier::journalRequestOf(played.command);
    const auto counts =
        before ? std::optional(journalCountsOf(before->ledger.counts())) : std::nullopt;
    std::set<int> allowed;
    if (request == JournalRequest::kResume || request == JournalRequest::kResumeUnknown ||
        request == JournalRequest::kRetryFailed) {
      if (!counts || notifier::recipientsLeft(request, *counts) == 0) {
        allowed = {notifier::kExitNoJournal};
      }
    } else if (request == JournalRequest::kSend && counts && counts->notStarted < recipients_ &&
               counts->notStarted + counts->unknown > 0) {
      allowed = {notifier::kExitUnfinishedJournal};
    }
    if (allowed.empty()) {
      allowed = {notifier::kExitSuccess};
      if (seen.stopFired) allowed.insert(notifier::kExitStoppedBase + SIGTERM);
      if (seen.limitHit && respectLimits) allowed.insert(notifier::kExitNotSent);
      // A full disk is never a success.
      if (seen.diskFull) {
        allowed.erase(notifier::kExitSuccess);
        allowed.erase(notifier::kExitNotSent);
        allowed.insert(notifier::kExitJournalFailed);
      }
    }
    if (!allowed.contains(status)) fault("exit status " + std::to_string(status));
    const bool sent = played.out.starts_with("200\n");
    if (sent != (seen.statusChecked && played.out == "200\n")) fault("standard output");
    if (!seen.statusChecked && !played.out.empty()) fault("standard output without a check");
    if (!sent && !seen.takenNow.empty()) fault("posts without a status check of 200");
    if (!sent && played.err.find("sent again:") != std::string::npos) {
      fault("sent again, said before the status check let anybody be sent to");
    }
    static_cast<void>(madeNew);
  }

  // Every figure printed and every metric is what the journal on disk says.
  void checkFigures(const Played& played, const JournalLedger& ledger, bool hadJournal,
                    bool wroteSegment) {
    const notifier::StandingCounts& ours = ledger.segmentCounts();
    const std::string advice = notifier::adviceFor(notifier::journalCountsOf(ledger.counts()));
    const auto number = [](const std::ssub_match& m) { return std::stoul(m.str()); };
    static const std::regex stopped(
        R"(notifier: (?:stopped|the journal failed) after (\d+) of (\d+)(?: failures retried)?: (\d+) delivered, (\d+) failed; (.*))");
    static const std::regex notSent(
        R"(notifier: (\d+) of (\d+) not sent: .*; (\d+) delivered, (\d+) failed; once (?:the quota is back or the account is fixed|WeChat can be reached): (.*))");
    static const std::regex summary(R"(notifier: (\d+) of (\d+) deliver(?:y|ies) failed: .*)");
    static const std::regex left(R"(notifier: left: (.*))");
    static const std::regex refused(
        R"(notifier: journal .* (?:is unfinished: (.*); notifier --fresh sends|(?:has nobody left|has no failure left)[^;]*; (.*); nothing was sent))");
    bool advised = false;
    std::istringstream lines(played.err);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, stopped)) {
        if (number(m[1]) != ours.total() || number(m[3]) != ours[Standing::kDelivered] ||
            number(m[4]) != ours.failed() || m[5] != advice) {
          fault("figures of: " + line);
        }
        advised = true;
      } else if (std::regex_match(line, m, notSent)) {
        if (number(m[1]) + ours.total() != number(m[2]) ||
            number(m[3]) != ours[Standing::kDelivered] || number(m[4]) != ours.failed() ||
            m[5] != advice) {
          fault("figures of: " + line);
        }
        advised = true;
      } else if (std::regex_match(line, m, summary)) {
        if (number(m[1]) != ours.failed() ||
            number(m[2]) != ours.total() - ours[Standing::kInFlight]) {
          fault("figures of: " + line);
        }
      } else if (std::regex_match(line, m, left) || std::regex_match(line, m, refused)) {
        const std::string said = m[1].matched ? m[1].str() : m[2].str();
        if (said != advice) fault("advice of: " + line + " where the journal says: " + advice);
        advised = true;
      }
    }
    if (!advised && played.status == notifier::kExitSuccess && hadJournal &&
        advice != "nobody is left to send to") {
      fault("a run that left " + advice + " said nothing of it");
    }
    checkMetrics(played, ledger, wroteSegment);
  }

  // The journal's standings after the run, and this run's own figures when it wrote a segment.
  void checkMetrics(const Played& played, const JournalLedger& ledger, bool wroteSegment) {
    const std::string path = (dir_ / "notifier.prom").string();
    if (!std::filesystem::exists(path)) return fault("no metrics file");
    auto samples = samplesIn(readFile(path));
    if (samples["notifier_exit_status"] != std::to_string(*played.status)) fault("metric exit");
    if (samples.contains("notifier_status_check_code") != played.observed.statusChecked) {
      fault("notifier_status_check_code present without a check, or missing after one");
    }
    if (!samples.contains("notifier_journal_recipients{standing=\"delivered\"}")) return;
    for (std::size_t i = 0; i < notifier::kStandings; ++i) {
      const auto standing = static_cast<Standing>(i);
      const std::string name = "notifier_journal_recipients{standing=\"" +
                               std::string(notifier::standingName(standing)) + "\"}";
      if (samples[name] != std::to_string(ledger.counts()[standing])) fault("metric " + name);
    }
    if (samples["notifier_unknown"] != std::to_string(ledger.counts()[Standing::kInFlight])) {
      fault("metric notifier_unknown");
    }
    if (!wroteSegment) return;
    const notifier::StandingCounts& ours = ledger.segmentCounts();
    if (samples["notifier_delivered"] != std::to_string(ours[Standing::kDelivered])) {
      fault("metric notifier_delivered");
    }
    std::size_t failed = 0;
    for (const auto& [name, value] : samples) {
      if (name.starts_with("notifier_failed{")) failed += std::stoul(value);
    }
    if (failed != ours.failed()) fault("metric notifier_failed");
  }

  void fault(const std::string& what) { faults_.push_back(what); }

  std::uint64_t seed_;
  Rng rng_;
  std::filesystem::path dir_;
  std::size_t recipients_ = 0;
  Environment environment_;
  Followers followers_;
  std::map<std::string, std::map<std::size_t, std::size_t>> takes_;    // by journal, position
  std::map<std::string, std::map<std::size_t, std::size_t>> allowed_;  // second posts asked for
  std::optional<Played> lastPlayed_;
  std::vector<std::string> log_;
  std::vector<std::string> faults_;
  std::size_t posts_ = 0;
};

std::pair<std::uint64_t, std::uint64_t> seedRange() {
  const char* text = std::getenv("NOTIFIER_SIM_SEEDS");
  if (text == nullptr || *text == '\0') return {1, 20000};
  const std::string seeds(text);
  const std::size_t dash = seeds.find('-');
  if (dash == std::string::npos) return {std::stoull(seeds), std::stoull(seeds)};
  return {std::stoull(seeds.substr(0, dash)), std::stoull(seeds.substr(dash + 1))};
}

TEST(OperatorLifeSimulation, EveryHistoryKeepsTheJournalsPromises) {
  const auto [first, last] = seedRange();
  const bool verbose = std::getenv("NOTIFIER_SIM_VERBOSE") != nullptr;
  std::size_t runs = 0, posts = 0, largest = 0, failing = 0;
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    History history(seed);
    const std::vector<std::string> faults = history.play();
    runs += history.runsPlayed();
    posts += history.posts();
    largest = std::max(largest, history.runsPlayed());
    if (verbose)
      std::printf("seed %llu:\n%s", static_cast<unsigned long long>(seed), history.log().c_str());
    if (faults.empty()) continue;
    ++failing;
    std::string text;
    for (const std::string& f : faults) text.append("  ").append(f).append("\n");
    ADD_FAILURE() << "seed " << seed << " (" << history.recipients() << " recipients):\n"
                  << text << history.log() << "replay: NOTIFIER_SIM_SEEDS=" << seed
                  << " NOTIFIER_SIM_VERBOSE=1 tests/simulation_tests";
    if (failing >= 3) break;
  }
  std::printf("histories %llu, runs %zu, posts taken %zu, largest history %zu runs\n",
              static_cast<unsigned long long>(last - first + 1), runs, posts, largest);
}

}  // namespace
}  // namespace sim
