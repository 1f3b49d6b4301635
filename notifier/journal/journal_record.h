// The delivery journal's format: one JSON object per line ("JSON Lines"), each line ended by a
// line feed, so that a journal reads with jq and a line cut short by a kill is told from a whole
// one. A journal holds one or more segments: the first run, then each --resume or --retry-failed
// appended to the same file. Each segment is a run record, then a record per recipient started,
// delivered or failed, the reservations that go ahead of the starts, and, when the run was not
// killed, an end record. Recipients are named by
// their position in the configuration (1 for the first), never by an identifier: a journal holds
// no secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "notifier/journal/journal_time.h"

namespace notifier {

// Cause and summary texts are cut to this many bytes (at a character boundary) when a line is
// rendered, so that every line fits within kMaxJournalLineBytes whatever a peer wrote.
inline constexpr std::size_t kMaxJournalTextBytes = 4096;
// The longest line a reader takes. JSON escapes a control byte in six bytes ("\u0001"), so a text
// of kMaxJournalTextBytes takes at most six times as many in a line, and the other fields of a
// record take less than a kibibyte.
inline constexpr std::size_t kMaxJournalLineBytes = 64 * 1024;
static_assert(6 * kMaxJournalTextBytes + 1024 < kMaxJournalLineBytes);

// A run record names at most this many recipients; a reader keeps a byte or so for each, so a
// damaged number must not make it ask for more memory than a real run could need.
inline constexpr std::size_t kMaxJournalRecipients = 100'000'000;

// What started a segment: the first run, a --resume, or a --retry-failed.
enum class RunKind { kSend, kResume, kRetryFailed };

// "send", "resume", "retry-failed".
std::string_view runKindName(RunKind kind);

// {"record":"run","kind":...,"identity":...,"started":...,"recipients":N,"concurrency":C}: the
// first line of every segment.
struct RunRecord {
  RunKind kind = RunKind::kSend;
  std::string identity;  // 64 lowercase hexadecimal digits (run_identity.h)
  JournalTime started;
  std::size_t recipients = 0;  // N: positions run from 1 to N, at most kMaxJournalRecipients
  std::size_t concurrency = 1;

  bool operator==(const RunRecord&) const = default;
};

// {"record":"started","recipient":P,"time":...}: the first post to P is about to go out.
struct StartedRecord {
  std::size_t recipient = 1;
  JournalTime time;

  bool operator==(const StartedRecord&) const = default;
};

// Positions `first` to `last`, both included.
struct PositionRange {
  std::size_t first = 1;
  std::size_t last = 1;

  bool operator==(const PositionRange&) const = default;
};

// {"record":"reserved","recipients":[[F,L],...],"time":...}: the segment may start the recipients
// at positions F to L of each range, in ranges of ascending positions that do not touch, next.
// A post goes out only once a synced record names its recipient, and a reservation is that record
// for the starts ahead of it, written and synced while earlier posts are in flight. A recipient
// reserved that has no started record when its segment ends with an end record was never posted
// to; when the segment has no end record (a kill, a crash, a power cut), its post may have gone
// out, and the recipient is read as started with no outcome: unknown. A run reserves at most one
// more than it sends to at once; a reader takes up to kMaxJournalReservation in one record, so
// that a damaged line cannot make it walk a hundred million positions.
inline constexpr std::size_t kMaxJournalReservation = 1024;

struct ReservedRecord {
  std::vector<PositionRange> recipients;  // at least one range
  JournalTime time;

  bool operator==(const ReservedRecord&) const = default;
};

// {"record":"unreserved","time":...}: the segment starts nobody more; those it reserved and did
// not start never will, as if its end record had come. Written when the sending is over, before
// the run's figures, so that a journal that cannot take its end record says the same.
struct UnreservedRecord {
  JournalTime time;

  bool operator==(const UnreservedRecord&) const = default;
};

// {"record":"delivered","recipient":P,"attempts":A,"time":...}
struct DeliveredRecord {
  std::size_t recipient = 1;
  std::size_t attempts = 1;  // posts made; at least 1
  JournalTime time;

  bool operator==(const DeliveredRecord&) const = default;
};

// {"record":"failed","recipient":P,"attempts":A,"cause":...,"errcode":E,"retryable":R,
// "uncertain":U,"time":...} with "errcode" only when WeChat answered one. A reader takes a record
// without "uncertain" (written before it existed) as certain.
struct FailedRecord {
  std::size_t recipient = 1;
  std::size_t attempts = 0;  // posts made; 0 when the send failed before any post
  std::string cause;         // the failure's cause, shared by failures of its kind
  std::optional<std::int64_t> errcode;
  // The post never reached WeChat, or WeChat said it did not take it: --retry-failed sends again.
  bool retryable = false;
  // The post went out whole and no answer said what became of it: WeChat may have taken it. Only
  // --resume=unknown sends again. Never together with `retryable`.
  bool uncertain = false;
  JournalTime time;

  bool operator==(const FailedRecord&) const = default;
};

// {"record":"not-sent","recipient":P,"cause":...,"time":...}: WeChat did not take P's post, refused
// for a limit of the account (its per-minute or daily quota, say), or a stop at once gave the send
// up before any of its post went out: P stands where it stood before its start, and the command
// that reached it then reaches it again.
// The cause of a not-sent record for a send that a stop at once gave up before any of its post's
// body went out: its start is handed back, and a failure it started from keeps its own cause.
inline constexpr std::string_view kStoppedBeforePostCause = "stopped before the post went out";

struct NotSentRecord {
  std::size_t recipient = 1;
  std::string cause;
  JournalTime time;

  bool operator==(const NotSentRecord&) const = default;
};

// {"record":"end","time":...,"delivered":D,"failed":F,"summary":...}: the segment ran to its end.
struct EndRecord {
  JournalTime time;
  std::size_t delivered = 0;
  std::size_t failed = 0;
  std::string summary;  // the run's summary line; empty when nothing failed

  bool operator==(const EndRecord&) const = default;
};

// {"record":"end","time":...,"stopped":"SIGTERM","started":S,"recipients":N}: the segment was
// stopped by a signal after S recipients were started.
struct StoppedRecord {
  JournalTime time;
  std::string signal;  // "SIGTERM", "SIGINT", "SIGHUP"
  std::size_t started = 0;
  std::size_t recipients = 0;

  bool operator==(const StoppedRecord&) const = default;
};

using JournalRecord =
    std::variant<RunRecord, StartedRecord, DeliveredRecord, FailedRecord, NotSentRecord, EndRecord,
                 StoppedRecord, ReservedRecord, UnreservedRecord>;

// The line for `record`, its line feed included: members in the order shown above, no white
// space between tokens, texts as UTF-8 (bytes outside well-formed UTF-8 as U+FFFD) cut to
// kMaxJournalTextBytes. Never fails, never throws but for a lack of memory.
std::string renderJournalLine(const JournalRecord& record);

// The record on `line` (without its line feed). Members other than the record's own are passed
// over. Fails, with a reason naming the fault, when the line is not one JSON object, its
// "record" is missing or unknown, a member of the record is missing or of the wrong type, a
// failure is both retryable and uncertain, a reservation's ranges are empty, not pairs of
// positions, out of order or touching, or hold more than kMaxJournalReservation positions, a
// position, a delivery's attempts or the concurrency is 0, a run names more than
// kMaxJournalRecipients recipients, a time is not in the form
// formatJournalTime writes, the identity is not 64 lowercase hexadecimal digits, a stop names no
// signal, or the line is longer than kMaxJournalLineBytes. Never throws but for a lack of memory.
std::expected<JournalRecord, std::string> parseJournalLine(std::string_view line);

}  // namespace notifier
