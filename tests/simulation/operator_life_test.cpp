// An operator's life, simulated: for each seed, a random history of runs (plain, --fresh,
// --resume, --resume=unknown, --retry-failed; with and without NOTIFIER_RESPECT_LIMITS and
// NOTIFIER_RATE; one to eight sends at once, or up to 64 over a list of hundreds; journals kept
// for some days while the clock steps) against a random outside (refusals for the follower, the
// account and its token, failures that pass, answers lost, token reads slow or failing, a status
// check that refuses, stops before and during the sending, once or twice, kills at any moment or
// byte, a full disk, a failed sync, power cuts that take what was not synced), then the operator
// following the advice with WeChat healthy until it names nothing. The run is the one that ships,
// reaching its outside through its one seam.
//
// Every check holds the run to what WeChat saw (truth_model.h), never to its own journal:
// - every recipient stands where the truth allows after each run;
// - nobody is taken by WeChat twice in one journal unless the operator was warned (he sent with
//   --resume=unknown to one whose outcome was unknown or uncertain); a kill or power cut leaves
//   at most 2 x C more recipients unknown;
// - every figure printed, every metric and every line of advice is what the truth gives;
// - the exit status is the one documented for what happened.
// Once the advice names nothing, everybody not refused for good has the notice exactly once, but
// for second posts the operator was warned of.
//
// NOTIFIER_SIM_SEEDS=A or A-B chooses the seeds (a failing seed prints the command that replays
// it); NOTIFIER_SIM_VERBOSE=1 prints every history.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

#include "notifier/command_line.h"
#include "notifier/exit_status.h"
#include "notifier/journal/journal_reader.h"
#include "notifier/run/notifier_run.h"
#include "notifier/settings.h"
#include "sim_outside.h"
#include "truth_model.h"
#include "util/cryption.h"

namespace sim {
namespace {

using notifier::Command;
using Environment = std::map<std::string, std::string>;

const char* const kKey = "sim-key-for-tests-only-012345678";
const char* const kIv = "000102030405060708090a0b0c0d0e0f";
// Every history's wall clock starts at the same moment, and moves on this much before each run.
constexpr std::chrono::sys_days kHistoryBegins{std::chrono::year{2026} / 12 / 16};
constexpr std::chrono::minutes kBetweenRuns{1};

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

Request requestOf(Command command) {
  switch (command) {
    case Command::kResume:
      return Request::kResume;
    case Command::kResumeUnknown:
      return Request::kResumeUnknown;
    case Command::kRetryFailed:
      return Request::kRetryFailed;
    case Command::kFresh:
      return Request::kFresh;
    default:
      return Request::kSend;
  }
}

Command commandOf(Request request) {
  switch (request) {
    case Request::kResume:
      return Command::kResume;
    case Request::kResumeUnknown:
      return Command::kResumeUnknown;
    case Request::kRetryFailed:
      return Command::kRetryFailed;
    case Request::kFresh:
      return Command::kFresh;
    case Request::kSend:
      break;
  }
  return Command::kRun;
}

// The commands a line of advice names, in order; nullopt when the line gives no advice.
std::optional<std::vector<Advised>> adviceIn(const std::string& line) {
  if (line.find("nobody is left to send to") != std::string::npos) {
    return std::vector<Advised>{};
  }
  static const std::regex named(
      R"(notifier (--resume=unknown|--resume|--retry-failed) (?:sends )?to (\d+) )");
  std::vector<Advised> advice;
  for (std::sregex_iterator it(line.begin(), line.end(), named), end; it != end; ++it) {
    const std::string flag = (*it)[1];
    const Request request = flag == "--resume"         ? Request::kResume
                            : flag == "--retry-failed" ? Request::kRetryFailed
                                                       : Request::kResumeUnknown;
    advice.push_back({request, std::stoul((*it)[2])});
  }
  if (advice.empty()) return std::nullopt;
  return advice;
}

// The last advice the lines give, if any does.
std::optional<std::vector<Advised>> lastAdvice(const std::string& err) {
  std::optional<std::vector<Advised>> found;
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

std::size_t at(const StandCounts& counts, Stand stand) {
  return counts[static_cast<std::size_t>(stand)];
}

// A figure the truth fixes only between two bounds (a token read's failure does not say whose it
// was, and a run that ended unclean may have recorded an outcome or not).
struct Range {
  std::size_t low = 0;
  std::size_t high = 0;
  bool holds(std::size_t n) const { return low <= n && n <= high; }
  std::string text() const {
    return low == high ? std::to_string(low) : std::to_string(low) + ".." + std::to_string(high);
  }
  Range operator+(const Range& other) const { return {low + other.low, high + other.high}; }
};

// This run's own recipients by where they stand, as the truth bounds them.
struct SegmentFigures {
  std::array<Range, kStands> by{};
  Range total() const {
    Range sum;
    for (const Range& r : by) sum = sum + r;
    return sum;
  }
  Range failures() const {
    return by[static_cast<std::size_t>(Stand::kRetryable)] +
           by[static_cast<std::size_t>(Stand::kUncertain)] +
           by[static_cast<std::size_t>(Stand::kForGood)];
  }
  Range of(Stand stand) const { return by[static_cast<std::size_t>(stand)]; }
};

struct Played {
  Command command;
  std::optional<int> status;  // nullopt: killed
  std::string out;
  std::string err;
  Observed observed;
};

// The program's standings in one journal, as its reader gives them.
struct ProgramJournal {
  std::string path;
  std::vector<Stand> stands;
  std::size_t segments = 0;
};

class History {
 public:
  explicit History(std::uint64_t seed) : seed_(seed), rng_(seed) {
    std::string pattern = (base() / "notifier-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "journal");
    // One history in a hundred has a list of hundreds, sent to by many at once.
    large_ = seed % 100 == 0;
    recipients_ = large_ ? std::uniform_int_distribution<std::size_t>(100, 300)(rng_)
                         : std::uniform_int_distribution<std::size_t>(1, 12)(rng_);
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
    playRun(Command::kRun, Weather::drawn(rng_, recipients_));
    const int runs = std::uniform_int_distribution<int>(0, 6)(rng_);
    for (int i = 0; i < runs && faults_.empty(); ++i) playRandomRun();
    if (faults_.empty()) followTheAdvice();
    return faults_;
  }

  std::size_t runsPlayed() const { return log_.size(); }
  std::size_t recipients() const { return recipients_; }
  std::size_t posts() const { return posts_; }
  std::size_t powerCuts() const { return powerCuts_; }
  std::size_t kills() const { return kills_; }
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

  // The journal the next run would take: the newest that holds a record, with its standings as
  // the program reads them.
  std::optional<ProgramJournal> programJournal() {
    const auto directory = notifier::JournalDirectory::open((dir_ / "journal").string());
    if (!directory) return std::nullopt;
    const auto journals = notifier::journalsNewestFirst(*directory);
    if (!journals) return std::nullopt;
    for (const auto& entry : *journals) {
      auto contents = notifier::readJournal(entry.path);
      if (!contents) {
        if (contents.error().kind == notifier::JournalFault::kNoRecord) continue;
        fault("journal left unreadable: " + contents.error().text);
        return std::nullopt;
      }
      ProgramJournal journal{.path = entry.path, .stands = {}, .segments = contents->segments()};
      for (std::size_t p = 1; p <= contents->recipients(); ++p) {
        const std::string_view name = notifier::standingName(contents->ledger().standing(p));
        const std::optional<Stand> stand = standNamed(name);
        if (!stand) {
          fault("recipient " + std::to_string(p) + " stands " + std::string(name) +
                ", a standing the simulation does not know");
          return std::nullopt;
        }
        journal.stands.push_back(*stand);
      }
      return journal;
    }
    return std::nullopt;
  }

  JournalTruth* truthOfCurrent() {
    if (!current_) return nullptr;
    return &truths_.at(*current_);
  }

  void playRandomRun() {
    const Command commands[] = {Command::kRun, Command::kFresh, Command::kResume,
                                Command::kResumeUnknown, Command::kRetryFailed};
    const Command command = commands[std::uniform_int_distribution<int>(0, 4)(rng_)];
    playRun(command, Weather::drawn(rng_, recipients_));
  }

  void followTheAdvice() {
    std::optional<std::vector<Advised>> advice;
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

  // Everybody not refused for good took the notice once, or as often as the operator was warned.
  void checkEverybodyReached() {
    const JournalTruth* truth = truthOfCurrent();
    if (truth == nullptr) return fault("no journal once the advice named nothing");
    for (std::size_t i = 0; i < recipients_; ++i) {
      const std::string who = "recipient " + std::to_string(i + 1);
      if (truth->stands[i] == Stand::kForGood) {
        if (!truth->refusedForGood[i]) fault(who + " failed for good with no refusal of its own");
        continue;
      }
      if (truth->stands[i] != Stand::kDelivered) {
        fault(who + " stands " + std::string(nameOf(truth->stands[i])) +
              " once the advice named nothing");
      } else if (truth->takes[i] == 0) {
        fault(who + " delivered but never taken by WeChat");
      } else if (truth->takes[i] > 1 + truth->warned[i]) {
        fault(who + " took the notice " + std::to_string(truth->takes[i]) + " times");
      }
    }
  }

  // A clock that steps (or days that pass) between runs: the journals' last writes move.
  void stepTheClock() {
    if (std::uniform_int_distribution<int>(0, 9)(rng_) != 0) return;
    const int days = std::uniform_int_distribution<int>(-40, 5)(rng_);
    log_.push_back("clock: the journals' last writes move by " + std::to_string(days) + " days");
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "journal")) {
      if (entry.path().extension() != ".jsonl") continue;
      std::error_code error;
      const auto written = std::filesystem::last_write_time(entry.path(), error);
      if (!error) {
        std::filesystem::last_write_time(entry.path(), written + std::chrono::days(days), error);
        remember(entry.path());
      }
    }
  }

  // The journals a run wrote were last written when the history's wall clock says, not when the
  // machine's does, so that their ages, and so which journals a run removes, depend on the seed
  // alone. A journal is taken as written when its time is no longer the one last set here.
  void stampWrittenJournals() {
    const auto now = std::chrono::file_clock::from_sys(wallClock_);
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "journal")) {
      if (entry.path().extension() != ".jsonl") continue;
      std::error_code error;
      const auto written = std::filesystem::last_write_time(entry.path(), error);
      const auto found = stamped_.find(entry.path());
      if (error || (found != stamped_.end() && found->second == written)) continue;
      std::filesystem::last_write_time(entry.path(), now, error);
      remember(entry.path());
    }
  }

  // As the file system keeps it, which may be coarser than what was set.
  void remember(const std::filesystem::path& journal) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(journal, error);
    if (!error) stamped_[journal] = written;
  }

  Environment environmentFor(std::size_t concurrency, bool respectLimits, std::string& text) {
    Environment environment = environment_;
    environment["NOTIFIER_CONCURRENCY"] = std::to_string(concurrency);
    text = "C=" + std::to_string(concurrency);
    if (respectLimits) {
      environment["NOTIFIER_RESPECT_LIMITS"] = "1";
      text += " limits";
    }
    if (std::uniform_int_distribution<int>(0, 6)(rng_) == 0) {
      const int rate = std::vector<int>{1, 5, 50}[std::uniform_int_distribution<int>(0, 2)(rng_)];
      environment["NOTIFIER_RATE"] = std::to_string(rate);
      text += " rate=" + std::to_string(rate);
    }
    if (std::uniform_int_distribution<int>(0, 3)(rng_) == 0) {
      const int keep = std::vector<int>{1, 7, 30}[std::uniform_int_distribution<int>(0, 2)(rng_)];
      environment["NOTIFIER_JOURNAL_KEEP_DAYS"] = std::to_string(keep);
      text += " keep=" + std::to_string(keep);
    }
    return environment;
  }

  std::size_t drawConcurrency() {
    if (large_) {
      return std::vector<std::size_t>{4, 16, 32,
                                      64}[std::uniform_int_distribution<int>(0, 3)(rng_)];
    }
    return std::uniform_int_distribution<std::size_t>(1, 8)(rng_);
  }

  const Played& playRun(Command command, Weather weather) {
    stepTheClock();
    wallClock_ += kBetweenRuns;
    const std::size_t concurrency = drawConcurrency();
    const bool respectLimits = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
    std::string settingsText;
    const Environment environment = environmentFor(concurrency, respectLimits, settingsText);
    const Request request = requestOf(command);

    const std::optional<JournalTruth> before =
        current_ ? std::optional(truths_.at(*current_)) : std::nullopt;
    std::filesystem::remove(dir_ / "notifier.prom");

    SimOutside outside(weather, followers_, rng_, lookupIn(environment), wallClock_);
    Played played{.command = command, .status = {}, .out = {}, .err = {}, .observed = {}};
    capture(
        [&] {
          const char* argv[] = {"notifier", flagOf(command), nullptr};
          const int argc = command == Command::kRun ? 1 : 2;
          try {
            notifier::NotifierRun run(command, argc, argv, outside.outside());
            played.status = run.execute();
          } catch (const SimulatedKill&) {
            outside.ended();
          }
        },
        played.out, played.err);
    stampWrittenJournals();
    played.observed = outside.observed();
    posts_ += played.observed.takenNow.size();
    if (played.observed.powerCut) ++powerCuts_;
    if (played.observed.killed && !played.observed.powerCut) ++kills_;
    logRun(played, weather, settingsText);

    const RunFacts facts{
        .request = request,
        .tolerate = tolerance_,
        .limits = respectLimits,
        .stoppedAtOnce = played.observed.stopAgainFired,
        .unclean = !played.status || played.observed.diskFull || played.observed.syncFailed,
        .tokenFailures = played.observed.tokenFailures,
        .happenings = &played.observed.happenings};
    const std::optional<SegmentFigures> figures = judgeStandings(played, facts, before);
    if (figures && faults_.empty()) {
      const JournalTruth* after = truthOfCurrent();
      if (played.status) {
        checkStatus(played, before, respectLimits);
        checkFigures(played, after, *figures, before, request);
        checkMetrics(played, after, *figures);
      } else if (after != nullptr) {
        checkUnknownBound(standsBefore_, after->stands, concurrency);
      }
    }
    lastPlayed_ = played;
    return *lastPlayed_;
  }

  void logRun(const Played& played, const Weather& weather, const std::string& settingsText) {
    std::ostringstream entry;
    entry << "run " << log_.size() + 1 << ": " << argvText(played.command) << " " << settingsText
          << " | failures " << weather.failureRate << " token-fail " << weather.tokenFailureRate
          << " token-ms " << weather.tokenLatencyMs << " stop@" << weather.stopAtEvent << " again@"
          << weather.stopAgainAtEvent << (weather.stopAtStartUp ? " stop@start-up" : "")
          << (weather.stopAtStatusCheck ? " stop@status" : "") << " kill@" << weather.killAtEvent
          << " cut@" << weather.cutAtEvent << (weather.cutKeepsPart ? "(part kept)" : "")
          << " killbyte@" << weather.killAtByte << " full@" << weather.fullAtByte << " failsync@"
          << weather.failSyncAt << (weather.asyncSync ? " async" : "") << " status "
          << (weather.statusCode ? std::to_string(*weather.statusCode) : "none") << " | exit "
          << (played.status              ? std::to_string(*played.status)
              : played.observed.powerCut ? "power cut"
                                         : "killed")
          << "\n  wechat:";
    for (const Happening& h : played.observed.happenings) {
      entry << " " << h.position
            << (h.kind == Happening::Kind::kPosted     ? "<"
                : h.kind == Happening::Kind::kAnswered ? ">"
                                                       : "x")
            << replyName(h.reply);
    }
    entry << "\n  stdout: " << played.out << "  stderr: " << played.err;
    log_.push_back(entry.str());
  }

  // Which journal the run wrote, and whether every recipient of it stands where the truth allows.
  // Moves the truth on; returns this run's figures as the truth bounds them, or nullopt after a
  // fault.
  std::optional<SegmentFigures> judgeStandings(const Played& played, const RunFacts& facts,
                                               const std::optional<JournalTruth>& before) {
    beforePath_ = current_;
    const std::optional<ProgramJournal> program = programJournal();
    if (!faults_.empty()) return std::nullopt;
    checkPruning(program);
    if (!program) {
      if (current_) fault("the journal " + *current_ + " went");
      if (!played.observed.happenings.empty()) fault("posts of a run that left no journal");
      return faults_.empty() ? std::optional(SegmentFigures{}) : std::nullopt;
    }
    const bool made = !current_ || program->path != *current_;
    if (made) {
      const Request request = facts.request;
      const bool expected = request == Request::kFresh ||
                            (request == Request::kSend && !(before && before->unfinished()));
      if (!expected || truths_.contains(program->path)) {
        fault("a new journal " + program->path + " where the truth wants none");
        return std::nullopt;
      }
      truths_.emplace(program->path, JournalTruth(recipients_));
      current_ = program->path;
    }
    JournalTruth& truth = truths_.at(*current_);
    if (program->stands.size() != recipients_) {
      fault("the journal has " + std::to_string(program->stands.size()) + " recipients");
      return std::nullopt;
    }
    standsBefore_ = truth.stands;
    const Prediction prediction = predict(truth.stands, facts);
    SegmentFigures figures;
    for (std::size_t i = 0; i < recipients_; ++i) {
      const Stand stand = program->stands[i];
      bool anyTaken = false, allTaken = true, allowed = false;
      for (const Candidate& candidate : prediction.allowed[i]) {
        if (candidate.stand != stand) continue;
        allowed = true;
        anyTaken = anyTaken || candidate.taken;
        allTaken = allTaken && candidate.taken;
      }
      if (!allowed) {
        std::string truthSays;
        for (const Candidate& candidate : prediction.allowed[i]) {
          truthSays += " " + std::string(nameOf(candidate.stand));
        }
        fault("recipient " + std::to_string(i + 1) + " stands " + std::string(nameOf(stand)) +
              " where the truth allows" + truthSays + " (was " +
              std::string(nameOf(truth.stands[i])) + ";" + prediction.story[i] + ")");
        continue;
      }
      // Let pass: the disk lost the start of a post that went out, and the next run may post again.
      if (tolerance_.cuts && prediction.startLost[i] && stand == truth.stands[i]) ++truth.warned[i];
      Range& range = figures.by[static_cast<std::size_t>(stand)];
      range.low += allTaken ? 1 : 0;
      range.high += anyTaken ? 1 : 0;
    }
    noteTakes(played, facts, truth);
    truth.stands = program->stands;
    if (!faults_.empty()) return std::nullopt;
    return figures;
  }

  // What WeChat took and refused for good in this run, and the second posts the operator asked
  // for knowing they may be second.
  void noteTakes(const Played& played, const RunFacts& facts, JournalTruth& truth) {
    if (facts.request == Request::kResumeUnknown) {
      for (std::size_t i = 0; i < recipients_; ++i) {
        if (truth.stands[i] == Stand::kUnknown || truth.stands[i] == Stand::kUncertain) {
          ++truth.warned[i];
        }
      }
    }
    for (const Happening& h : played.observed.happenings) {
      const bool forGood = scopeOf(h.reply) == Scope::kFollower ||
                           (tolerance_.scopes && scopeOf(h.reply) == Scope::kAccount);
      if (h.kind == Happening::Kind::kAnswered && forGood) {
        truth.refusedForGood[h.position - 1] = true;
      }
    }
    for (const std::size_t p : played.observed.takenNow) {
      const std::size_t takes = ++truth.takes[p - 1];
      if (takes > 1 + truth.warned[p - 1]) {
        fault("recipient " + std::to_string(p) + " taken " + std::to_string(takes) + " times in " +
              *current_ + ", warned of " + std::to_string(truth.warned[p - 1]));
      }
    }
  }

  // Pruning takes only journals that leave nobody to any command, never the one runs take.
  void checkPruning(const std::optional<ProgramJournal>& program) {
    for (auto it = truths_.begin(); it != truths_.end();) {
      if (std::filesystem::exists(it->first)) {
        ++it;
        continue;
      }
      const std::vector<Advised> left = adviceFor(it->second.counts());
      if (!left.empty() || (program && program->path == it->first)) {
        fault("journal " + it->first + " removed while it leaves " + adviceName(left));
      }
      if (current_ == it->first && (!program || program->path != it->first)) {
        fault("the journal runs take, " + it->first + ", removed");
      }
      it = truths_.erase(it);
    }
  }

  // A kill or a power cut leaves at most 2 x C recipients unknown that were not before.
  void checkUnknownBound(const std::vector<Stand>& before, const std::vector<Stand>& after,
                         std::size_t concurrency) {
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < recipients_; ++i) {
      if (after[i] == Stand::kUnknown && before[i] != Stand::kUnknown) ++fresh;
    }
    if (fresh > 2 * concurrency) {
      fault(std::to_string(fresh) +
            " recipients left unknown by an unclean end at C=" + std::to_string(concurrency));
    }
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

  // The exit status the documentation gives for what happened.
  void checkStatus(const Played& played, const std::optional<JournalTruth>& before,
                   bool respectLimits) {
    const int status = *played.status;
    const Observed& seen = played.observed;
    const Request request = requestOf(played.command);
    std::set<int> allowed;
    if (seen.stopFired && !seen.statusChecked) {
      allowed = {notifier::kExitStoppedBase + SIGTERM};
    } else if (request == Request::kResume || request == Request::kResumeUnknown ||
               request == Request::kRetryFailed) {
      if (!before || before->left(request) == 0) allowed = {notifier::kExitNoJournal};
    } else if (request == Request::kSend && before && before->unfinished()) {
      allowed = {notifier::kExitUnfinishedJournal};
    }
    if (allowed.empty()) {
      allowed = {notifier::kExitSuccess};
      if (seen.stopFired) allowed.insert(notifier::kExitStoppedBase + SIGTERM);
      if (seen.limitHit && respectLimits) allowed.insert(notifier::kExitNotSent);
      // A journal that could not be written is never a success.
      if (seen.diskFull || seen.syncFailed) allowed = {notifier::kExitJournalFailed};
    }
    if (!allowed.contains(status)) fault("exit status " + std::to_string(status));
    // A journal that failed while the run sent says so last, with what it did and the advice,
    // whatever else (a stop) came.
    if (played.err.find("; no send starts after this one") != std::string::npos &&
        !(tolerance_.stops && seen.stopFired)) {
      const std::size_t end = played.err.find_last_not_of('\n');
      const std::size_t newline = played.err.rfind('\n', end);
      const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
      const std::string lastLine = played.err.substr(begin, end + 1 - begin);
      if (lastLine.find("the journal failed after") == std::string::npos) {
        fault("a journal that failed, and the last line is: " + lastLine);
      }
    }
    const bool sent = played.out.starts_with("200\n");
    if (sent != (seen.statusChecked && played.out == "200\n") && !seen.stopFired) {
      fault("standard output");
    }
    if (!seen.statusChecked && !played.out.empty()) fault("standard output without a check");
    if (!sent && !seen.takenNow.empty()) fault("posts without a status check of 200");
    if (!sent && played.err.find("sent again:") != std::string::npos) {
      fault("sent again, said before the status check let anybody be sent to");
    }
  }

  // Every figure printed and every line of advice is what the truth gives.
  void checkFigures(const Played& played, const JournalTruth* after, const SegmentFigures& ours,
                    const std::optional<JournalTruth>& before, Request request) {
    if (after == nullptr) return;
    const std::vector<Advised> advice = adviceFor(after->counts());
    const std::size_t toSend = before && after == truthOfCurrent() && current_ == beforePath_
                                   ? before->left(request)
                                   : recipients_;
    const auto number = [](const std::ssub_match& m) { return std::stoul(m.str()); };
    static const std::regex stopped(
        R"(notifier: (?:stopped|the journal failed) after (\d+) of (\d+)(?: failures retried)?: (\d+) delivered, (\d+) failed; .*)");
    static const std::regex notSent(
        R"(notifier: (\d+) of (\d+) not sent: .*; (\d+) delivered, (\d+) failed; .*)");
    static const std::regex summary(R"(notifier: (\d+) of (\d+) deliver(?:y|ies) failed: .*)");
    bool advised = false;
    std::istringstream lines(played.err);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, stopped)) {
        if (!ours.total().holds(number(m[1])) || number(m[2]) != toSend ||
            !ours.of(Stand::kDelivered).holds(number(m[3])) ||
            !ours.failures().holds(number(m[4]))) {
          fault("figures of: " + line + " where the truth says " + ours.total().text() + " of " +
                std::to_string(toSend) + ": " + ours.of(Stand::kDelivered).text() + " delivered, " +
                ours.failures().text() + " failed");
        }
      } else if (std::regex_match(line, m, notSent)) {
        if (!ours.total().holds(number(m[2]) - number(m[1])) || number(m[2]) != toSend ||
            !ours.of(Stand::kDelivered).holds(number(m[3])) ||
            !ours.failures().holds(number(m[4]))) {
          fault("figures of: " + line);
        }
      } else if (std::regex_match(line, m, summary)) {
        const Range ended{
            ours.total().low - std::min(ours.total().low, ours.of(Stand::kUnknown).high),
            ours.total().high - ours.of(Stand::kUnknown).low};
        if (!ours.failures().holds(number(m[1])) || !ended.holds(number(m[2]))) {
          fault("figures of: " + line);
        }
      }
      if (const std::optional<std::vector<Advised>> said = adviceIn(line)) {
        advised = true;
        if (*said != advice) {
          fault("advice of: " + line + " where the truth leaves " + adviceName(advice));
        }
      }
    }
    if (!advised && played.status == notifier::kExitSuccess && before && !advice.empty()) {
      fault("a run that left " + adviceName(advice) + " said nothing of it");
    }
  }

  // The metrics: where the journal's recipients stand, and this run's own figures.
  void checkMetrics(const Played& played, const JournalTruth* after, const SegmentFigures& ours) {
    const std::string path = (dir_ / "notifier.prom").string();
    if (!std::filesystem::exists(path)) return fault("no metrics file");
    auto samples = samplesIn(readFile(path));
    if (samples["notifier_exit_status"] != std::to_string(*played.status)) fault("metric exit");
    if (samples.contains("notifier_status_check_code") != played.observed.statusChecked &&
        !played.observed.stopFired) {
      fault("notifier_status_check_code present without a check, or missing after one");
    }
    const auto figure = [&](const std::string& name) -> std::optional<std::size_t> {
      const auto found = samples.find(name);
      if (found == samples.end()) return std::nullopt;
      return std::stoul(found->second);
    };
    if (!figure("notifier_delivered") ||
        !ours.of(Stand::kDelivered).holds(*figure("notifier_delivered"))) {
      fault("metric notifier_delivered where the truth says " + ours.of(Stand::kDelivered).text());
    }
    std::size_t failures = 0;
    for (const auto& [name, value] : samples) {
      if (name.starts_with("notifier_failed{")) failures += std::stoul(value);
    }
    if (!ours.failures().holds(failures)) {
      fault("metric notifier_failed " + std::to_string(failures) + " where the truth says " +
            ours.failures().text());
    }
    if (after == nullptr ||
        !samples.contains("notifier_journal_recipients{standing=\"delivered\"}")) {
      return;
    }
    const StandCounts counts = after->counts();
    std::size_t listed = 0;
    for (std::size_t i = 0; i < kStands; ++i) {
      const auto stand = static_cast<Stand>(i);
      const std::string name =
          "notifier_journal_recipients{standing=\"" + std::string(nameOf(stand)) + "\"}";
      if (figure(name) != at(counts, stand)) fault("metric " + name);
    }
    for (const auto& [name, value] : samples) {
      if (name.starts_with("notifier_journal_recipients{")) listed += std::stoul(value);
    }
    if (listed != recipients_)
      fault("notifier_journal_recipients sum to " + std::to_string(listed));
    if (figure("notifier_unknown") != at(counts, Stand::kUnknown)) fault("metric notifier_unknown");
  }

  void fault(const std::string& what) { faults_.push_back(what); }

  std::uint64_t seed_;
  Rng rng_;
  std::filesystem::path dir_;
  bool large_ = false;
  std::size_t recipients_ = 0;
  Environment environment_;
  Followers followers_;
  // What the truth says of each journal, and which one runs take.
  std::map<std::string, JournalTruth> truths_;
  std::optional<std::string> current_;
  std::optional<std::string> beforePath_;
  std::vector<Stand> standsBefore_;  // of the journal the last run wrote, before it
  std::optional<Played> lastPlayed_;
  Tolerance tolerance_ = Tolerance::fromEnvironment();
  std::vector<std::string> log_;
  std::vector<std::string> faults_;
  // The wall clock the runs read, and the last write time set on each journal.
  std::chrono::system_clock::time_point wallClock_ = kHistoryBegins;
  std::map<std::filesystem::path, std::filesystem::file_time_type> stamped_;
  std::size_t posts_ = 0;
  std::size_t powerCuts_ = 0;
  std::size_t kills_ = 0;
};

std::pair<std::uint64_t, std::uint64_t> seedRange() {
  const char* text = std::getenv("NOTIFIER_SIM_SEEDS");
  if (text == nullptr || *text == '\0') return {1, 20000};
  const std::string seeds(text);
  const std::size_t dash = seeds.find('-');
  if (dash == std::string::npos) return {std::stoull(seeds), std::stoull(seeds)};
  return {std::stoull(seeds.substr(0, dash)), std::stoull(seeds.substr(dash + 1))};
}

TEST(OperatorLifeSimulation, EveryHistoryKeepsToWhatWechatSaw) {
  const auto [first, last] = seedRange();
  const bool verbose = std::getenv("NOTIFIER_SIM_VERBOSE") != nullptr;
  const bool all = std::getenv("NOTIFIER_SIM_ALL_FAILURES") != nullptr;
  const std::size_t enough = std::getenv("NOTIFIER_SIM_FIRST_FAULT") != nullptr ? 1 : 3;
  std::size_t histories = 0, runs = 0, posts = 0, largest = 0, failing = 0, powerCuts = 0,
              kills = 0;
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    History history(seed);
    const std::vector<std::string> faults = history.play();
    ++histories;
    runs += history.runsPlayed();
    posts += history.posts();
    largest = std::max(largest, history.runsPlayed());
    powerCuts += history.powerCuts();
    kills += history.kills();
    if (verbose)
      std::printf("seed %llu:\n%s", static_cast<unsigned long long>(seed), history.log().c_str());
    if (faults.empty()) continue;
    ++failing;
    if (all) {
      std::printf("FAILED seed %llu: %s\n", static_cast<unsigned long long>(seed),
                  faults.front().c_str());
      continue;
    }
    std::string text;
    for (const std::string& f : faults) text.append("  ").append(f).append("\n");
    ADD_FAILURE() << "seed " << seed << " (" << history.recipients() << " recipients):\n"
                  << text << history.log() << "replay: NOTIFIER_SIM_SEEDS=" << seed
                  << " NOTIFIER_SIM_VERBOSE=1 tests/simulation_tests";
    if (failing >= enough) break;
  }
  if (all && failing > 0) ADD_FAILURE() << failing << " histories failed";
  std::printf(
      "histories %zu, runs %zu, posts taken %zu, largest history %zu runs, kills %zu, power cuts "
      "%zu\n",
      histories, runs, posts, largest, kills, powerCuts);
}

}  // namespace
}  // namespace sim
