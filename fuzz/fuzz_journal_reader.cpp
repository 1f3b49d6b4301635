// Fuzzes the delivery journal reader with arbitrary file content: a journal cut short by a kill,
// damaged on the disk or edited by hand is outside input. The bytes go into an in-memory file
// (memfd), read through its /proc/self/fd path as a journal is read through its own. Beyond never
// crashing, hanging, leaking or throwing, the reader keeps its contract, against a reading worked
// out here line by line from the record reader (parseJournalLine) and the journal's rules:
// - a file is refused at its first whole line that is not a record, comes before any run record
//   or after its segment's end record, names a position above the first run's N, or is a run
//   record of another identity or N, with "journal <path> line <L>: <reason>", the reason the
//   record reader's when the line is not a record; with "journal <path> holds no run record" when
//   no line is whole; never with "cannot read journal", the file being a readable regular file;
// - any other file is read: one segment per run record, the first and last as read, the last
//   line cut exactly when the file does not end in a line feed, and the last segment's end record
//   kept exactly when it is the last whole line;
// - the counts add up to N with no more retryable and uncertain failures than failures, and
//   recounting the states of positions 1..N gives them and the failures by cause; positions
//   outside 1..N are not started;
// - a position no record names is not started; one named is in the state its last record left it
//   in, a failure with that record's cause and its retryable and uncertain flags;
// - reading the first line alone (readJournalHeader) gives its run record, or the whole reading's
//   refusal at line 1 or for holding no run record;
// - all of this holds wherever the reader's chunks end: some inputs are read with white space added
//   at the end of the first line, so that a later line spans two reads.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "notifier/base/file_io.h"
#include "notifier/journal/journal_reader.h"

namespace {

using notifier::JournalContents;
using notifier::JournalRecord;
using notifier::RecipientState;

// The reader reads this many bytes at a time (journal_reader.cpp); a fuzz input is rarely as
// long, so some inputs are padded past it. Only where lines are cut depends on it, not what is
// checked: were the reader's chunks another size, every property would still hold.
constexpr std::size_t kReaderChunk = 64 * 1024;
// One input in this many is padded.
constexpr std::uint64_t kPaddedShare = 16;

// The fuzz input as a file, without touching a disk: one in-memory file, refilled for each input.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("journal", MFD_CLOEXEC)) {
    fuzz::require(fd_ >= 0, "an in-memory file can be made");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  const std::string& path() const { return path_; }
  // The file's descriptor at its start, as a reader takes it.
  int rewound() const {
    fuzz::require(::lseek(fd_, 0, SEEK_SET) == 0, "the in-memory file can be rewound");
    return fd_;
  }

  // The file holds `pieces`, one after the other, and nothing else.
  void fill(std::initializer_list<std::string_view> pieces) {
    fuzz::require(::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0,
                  "the in-memory file can be emptied");
    for (const std::string_view piece : pieces) {
      fuzz::require(notifier::writeAll(fd_, piece), "the in-memory file can be written");
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Where a recipient's records left it.
struct LastRecord {
  RecipientState state = RecipientState::kNotStarted;
  bool retryable = false;
  bool uncertain = false;
  std::string cause;
};

// The outcome a journal must have, worked out from its lines one by one.
struct Expected {
  std::size_t refusedAt = 0;              // the line refused; 0 when none is
  std::optional<std::string> lineReason;  // why, when that line is not a record
  std::vector<notifier::RunRecord> runs;
  std::optional<JournalRecord> lastRecord;  // the last whole line's record
  std::unordered_map<std::size_t, LastRecord> named;
  std::unordered_map<std::size_t, LastRecord> beforeStart;  // where each stood at its last start
  std::unordered_set<std::string> causes;                   // every cause any failed record names
  // Reserved by the last segment and not started since: read as started when the segment has no
  // end record.
  std::set<std::size_t> reserved;
  bool lastLineCut = false;
};

// The position a record is about, for the records that are about one recipient.
std::optional<std::size_t> positionOf(const JournalRecord& record) {
  return std::visit(
      [](const auto& r) -> std::optional<std::size_t> {
        if constexpr (requires { r.recipient; }) {
          return r.recipient;
        } else {
          return std::nullopt;
        }
      },
      record);
}

LastRecord lastRecordOf(const JournalRecord& record) {
  if (const auto* failed = std::get_if<notifier::FailedRecord>(&record)) {
    return {RecipientState::kFailed, failed->retryable, failed->uncertain, failed->cause};
  }
  if (std::holds_alternative<notifier::DeliveredRecord>(record)) {
    return {RecipientState::kDelivered, false, false, {}};
  }
  return {RecipientState::kUnknown, false, false, {}};
}

// Moves the recipient at `position` by `record`: a start remembers where it stood, and a start
// handed back (not sent for a limit) goes back there, a failure taking the refusal as its cause;
// an outcome is never handed back.
void follow(Expected& expected, std::size_t position, const JournalRecord& record) {
  const auto found = expected.named.find(position);
  const LastRecord current = found != expected.named.end() ? found->second : LastRecord{};
  if (std::holds_alternative<notifier::StartedRecord>(record)) {
    expected.beforeStart[position] = current;
    expected.named[position] = lastRecordOf(record);
    return;
  }
  if (const auto* notSent = std::get_if<notifier::NotSentRecord>(&record)) {
    LastRecord restored = current;
    if (current.state == RecipientState::kUnknown) restored = expected.beforeStart[position];
    if (restored.state == RecipientState::kFailed && current.state == RecipientState::kUnknown) {
      restored.cause = notSent->cause;
      expected.causes.insert(notSent->cause);
    }
    expected.named[position] = restored;
    return;
  }
  expected.named[position] = lastRecordOf(record);
}

// A segment that ended without an end record may have posted to everyone it reserved.
void settle(Expected& expected) {
  for (const std::size_t position : expected.reserved) {
    follow(expected, position, notifier::StartedRecord{.recipient = position, .time = {}});
  }
  expected.reserved.clear();
}

// A reservation's positions, or false when one lies above N.
bool reserve(Expected& expected, const notifier::ReservedRecord& reserved) {
  for (const notifier::PositionRange& range : reserved.recipients) {
    if (range.last > expected.runs.front().recipients) return false;
  }
  for (const notifier::PositionRange& range : reserved.recipients) {
    for (std::size_t position = range.first; position <= range.last; ++position) {
      expected.reserved.insert(position);
    }
  }
  return true;
}

bool endsSegment(const JournalRecord& record) {
  return std::holds_alternative<notifier::EndRecord>(record) ||
         std::holds_alternative<notifier::StoppedRecord>(record);
}

Expected expectedOutcome(std::string_view file) {
  Expected expected;
  bool ended = false;
  std::size_t number = 0;
  std::size_t feed = file.find('\n');
  for (; feed != std::string_view::npos; feed = file.find('\n')) {
    ++number;
    const std::string_view line = file.substr(0, feed);
    file.remove_prefix(feed + 1);
    auto record = notifier::parseJournalLine(line);
    if (!record) {
      expected.refusedAt = number;
      expected.lineReason = record.error();
      return expected;
    }
    if (const auto* run = std::get_if<notifier::RunRecord>(&*record)) {
      const bool fits =
          expected.runs.empty() || (run->identity == expected.runs.front().identity &&
                                    run->recipients == expected.runs.front().recipients);
      if (!fits) {
        expected.refusedAt = number;
        return expected;
      }
      if (!ended) settle(expected);
      expected.runs.push_back(*run);
      ended = false;
    } else {
      if (expected.runs.empty() || ended) {
        expected.refusedAt = number;
        return expected;
      }
      if (const auto* reserved = std::get_if<notifier::ReservedRecord>(&*record);
          reserved != nullptr && !reserve(expected, *reserved)) {
        expected.refusedAt = number;
        return expected;
      }
      if (const auto* started = std::get_if<notifier::StartedRecord>(&*record)) {
        expected.reserved.erase(started->recipient);
      }
      if (const std::optional<std::size_t> position = positionOf(*record)) {
        if (*position > expected.runs.front().recipients) {
          expected.refusedAt = number;
          return expected;
        }
        follow(expected, *position, *record);
        if (const auto* failed = std::get_if<notifier::FailedRecord>(&*record)) {
          expected.causes.insert(failed->cause);
        }
      }
      ended = endsSegment(*record);
      if (ended || std::holds_alternative<notifier::UnreservedRecord>(*record)) {
        expected.reserved.clear();
      }
    }
    expected.lastRecord = std::move(*record);
  }
  if (!ended) settle(expected);
  // What is left has no line feed: a last line cut short, passed over unless longer than any
  // line a reader takes.
  if (file.size() > notifier::kMaxJournalLineBytes) {
    expected.refusedAt = number + 1;
    expected.lineReason = notifier::parseJournalLine(file).error();
  }
  expected.lastLineCut = !file.empty();
  return expected;
}

// Runs of up to this many recipients are recounted position by position.
constexpr std::size_t kRecountUpTo = 2'000'000;

// The counts and failures by cause worked out from the state of each position 1..N. Not traced
// for coverage: it is not what is fuzzed, and tracing its comparisons over every position of a
// large run would add seconds to each reading of one.
__attribute__((no_sanitize("coverage")))
std::pair<notifier::JournalCounts, std::map<std::string, std::size_t>>
recount(const JournalContents& contents) {
  notifier::JournalCounts counts;
  std::map<std::string, std::size_t> byCause;
  for (std::size_t position = 1; position <= contents.recipients(); ++position) {
    switch (contents.state(position)) {
      case RecipientState::kNotStarted:
        ++counts.notStarted;
        break;
      case RecipientState::kUnknown:
        ++counts.unknown;
        break;
      case RecipientState::kDelivered:
        ++counts.delivered;
        break;
      case RecipientState::kFailed:
        ++counts.failed;
        if (contents.retryable(position)) ++counts.failedRetryable;
        if (contents.uncertain(position)) ++counts.failedUncertain;
        ++byCause[std::string(contents.cause(position))];
        break;
    }
  }
  return {counts, byCause};
}

void checkRead(const JournalContents& contents, const Expected& expected) {
  fuzz::require(expected.refusedAt == 0 && !expected.runs.empty(),
                "read only when every whole line is a record in its place");
  const std::size_t n = contents.recipients();
  fuzz::require(n <= notifier::kMaxJournalRecipients, "at most the recipients a run may have");
  fuzz::require(contents.segments() == expected.runs.size(), "one segment per run record");
  fuzz::require(
      contents.firstRun() == expected.runs.front() && contents.lastRun() == expected.runs.back(),
      "the first and last run records as read");
  fuzz::require(contents.lastLineCut() == expected.lastLineCut,
                "the last line is cut exactly when the file does not end in a line feed");

  const auto* end = std::get_if<notifier::EndRecord>(&*expected.lastRecord);
  const auto* stopped = std::get_if<notifier::StoppedRecord>(&*expected.lastRecord);
  fuzz::require(contents.lastEnd().has_value() == (end != nullptr) &&
                    (end == nullptr || *contents.lastEnd() == *end),
                "the end record kept exactly when it is the last whole line");
  fuzz::require(contents.lastStop().has_value() == (stopped != nullptr) &&
                    (stopped == nullptr || *contents.lastStop() == *stopped),
                "the stop record kept exactly when it is the last whole line");
  fuzz::require(contents.lastSegmentEnded() == (end != nullptr || stopped != nullptr),
                "the last segment ended exactly when it has an end record");

  const notifier::JournalCounts counts = contents.counts();
  fuzz::require(counts.delivered + counts.failed + counts.unknown + counts.notStarted == n,
                "the counts add up to the recipients");
  fuzz::require(counts.failedRetryable + counts.failedUncertain <= counts.failed,
                "no more retryable and uncertain failures than failures");

  // Recounting every position of a run of tens of millions would take longer than an input may:
  // such a run is held to the counts adding up and to every position a record names, below.
  if (n <= kRecountUpTo) {
    const auto [recounted, byCause] = recount(contents);
    // Field by field, for the kinds of failure this recount tells apart.
    fuzz::require(
        recounted.notStarted == counts.notStarted && recounted.unknown == counts.unknown &&
            recounted.delivered == counts.delivered && recounted.failed == counts.failed &&
            recounted.failedRetryable == counts.failedRetryable &&
            recounted.failedUncertain == counts.failedUncertain,
        "the states of positions 1..N give the counts");
    fuzz::require(contents.failedByCause() == byCause,
                  "the causes of positions 1..N give the failures by cause");
  }

  for (const std::size_t outside :
       {std::size_t{0}, n + 1, std::numeric_limits<std::size_t>::max()}) {
    fuzz::require(contents.state(outside) == RecipientState::kNotStarted &&
                      !contents.retryable(outside) && !contents.uncertain(outside) &&
                      contents.cause(outside).empty(),
                  "a position outside 1..N is not started");
  }

  const auto namedNotStarted =
      static_cast<std::size_t>(std::ranges::count_if(expected.named, [](const auto& entry) {
        return entry.second.state == RecipientState::kNotStarted;
      }));
  fuzz::require(counts.notStarted == n - expected.named.size() + namedNotStarted,
                "a position no record names, or last named as not sent, is not started");
  // Causes beyond those a reader keeps share one name.
  const bool causesShared = expected.causes.size() > notifier::kMaxJournalCausesKept;
  for (const auto& [position, last] : expected.named) {
    fuzz::require(contents.state(position) == last.state,
                  "a position is in the state its last record left it in");
    if (last.state == RecipientState::kFailed) {
      fuzz::require(contents.retryable(position) == last.retryable &&
                        contents.uncertain(position) == last.uncertain,
                    "a failure is retryable or uncertain as its last record says");
      fuzz::require(contents.cause(position) == last.cause ||
                        (causesShared && contents.cause(position) == notifier::kOtherCausesName),
                    "a failure has its last record's cause");
    } else {
      fuzz::require(!contents.retryable(position) && !contents.uncertain(position) &&
                        contents.cause(position).empty(),
                    "only a failure is retryable or uncertain or has a cause");
    }
  }
}

// Checks the reading of the file at `path` against `expected`; `reasonOfLineOne` false when the
// first line was changed so that a reason quoting its columns may differ.
void check(const std::expected<JournalContents, notifier::JournalFailure>& read,
           const std::string& path, const Expected& expected, bool reasonOfLineOne) {
  using Kind = notifier::JournalFault;
  if (read) {
    checkRead(*read, expected);
    return;
  }
  const std::string& text = read.error().text;
  fuzz::require(read.error().kind != Kind::kUnreadable && !text.starts_with("cannot read journal"),
                "a readable regular file is read");
  fuzz::require(read.error().kind == (expected.refusedAt == 0 ? Kind::kNoRecord : Kind::kDamaged),
                "refused as damaged at a line, or as holding no record");
  if (expected.refusedAt == 0) {
    fuzz::require(expected.runs.empty(), "refused only at a line that breaks the journal's rules");
    fuzz::require(text == "journal " + path + " holds no run record",
                  "a file without a whole line holds no run record");
    return;
  }
  const std::string prefix =
      "journal " + path + " line " + std::to_string(expected.refusedAt) + ": ";
  fuzz::require(text.starts_with(prefix) && text.size() > prefix.size(),
                "refused at the first line that breaks the journal's rules, saying why");
  if (expected.lineReason && (expected.refusedAt > 1 || reasonOfLineOne)) {
    fuzz::require(text.substr(prefix.size()) == *expected.lineReason,
                  "a line that is not a record is refused for the record reader's reason");
  }
}

// The first line read alone, as journals are told apart before one is read whole: the same
// verdict on it as the whole reading's, which `read` is.
void checkHeader(const std::expected<notifier::RunRecord, notifier::JournalFailure>& header,
                 const std::expected<JournalContents, notifier::JournalFailure>& read,
                 const Expected& expected) {
  using Kind = notifier::JournalFault;
  if (expected.refusedAt == 1) {
    fuzz::require(
        !header && header.error().kind == Kind::kDamaged && header.error() == read.error(),
        "a first line refused is refused alone, for the same reason");
  } else if (expected.runs.empty()) {
    fuzz::require(
        !header && header.error().kind == Kind::kNoRecord && header.error() == read.error(),
        "a file without a whole line holds no run record, read alone");
  } else {
    fuzz::require(header && *header == expected.runs.front(),
                  "the first line read alone is the first run record");
  }
}

// FNV-1a: picks which inputs are padded, and where the reader's first chunk then ends, from the
// input itself.
std::uint64_t digest(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : bytes) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Expected expected = expectedOutcome(bytes);

  // Some inputs go into the file with white space at the end of the first line, enough that the
  // reader's first chunk ends at byte `boundary` of the input, some way after the first line feed:
  // the line there is then read in two pieces, as lines are at every chunk of a real journal.
  // Only some: reading the padding takes several times as long as reading a small journal. The
  // first line stays within the longest line a reader takes.
  const std::uint64_t hash = digest(bytes);
  const std::size_t firstFeed = bytes.find('\n');
  const std::size_t last = std::min(size, kReaderChunk);
  const bool padded =
      hash % kPaddedShare == 0 && firstFeed != std::string_view::npos && firstFeed < last;
  if (padded) {
    const std::size_t boundary = firstFeed + 1 + (hash / kPaddedShare) % (last - firstFeed);
    static const std::string padding(kReaderChunk, ' ');
    file.fill({bytes.substr(0, firstFeed),
               std::string_view(padding).substr(0, kReaderChunk - boundary),
               bytes.substr(firstFeed)});
  } else {
    file.fill({bytes});
  }
  // Read through its descriptor: its /proc path is a link, which a reader never follows.
  const auto read = notifier::readJournal(file.rewound(), file.path());
  check(read, file.path(), expected, !padded);
  checkHeader(notifier::readJournalHeader(file.rewound(), file.path()), read, expected);
  return 0;
}
