/*
 * Turns journal records into JSON lines and back. Writing dispatches on the variant's alternative
 * to a toJson overload, passes free text through fitText, and dumps the object with a line feed.
 * Reading checks length, JSON syntax and object shape in that order, then picks the record type
 * from "record" and pulls its members through one Members object. Those reads report no failure
 * themselves: they return a filler value and leave the first fault in the shared Members state, so
 * that fault must be checked after the record is built and before it is handed out.
 */
#include "notifier/journal/journal_record.h"

#include <algorithm>
#include <limits>

#include "notifier/base/json_members.h"
#include "notifier/base/utf8.h"

namespace notifier {
namespace {

// An unknown record's name is shown up to this many bytes.
constexpr std::size_t kMaxNameShown = 40;

// `text` as well-formed UTF-8, cut to at most kMaxJournalTextBytes without splitting a character.
std::string fitText(std::string_view text) {
  // Replacement comes before measuring because it can lengthen the text: one bad byte becomes the
  // three bytes of U+FFFD. Cutting first could leave a result over the limit.
  std::string fitted = replaceInvalidUtf8(text);
  if (fitted.size() > kMaxJournalTextBytes) {
    // fitted[end] is the first byte to be dropped, and it exists because the size is above the
    // limit. With a three-byte character at offsets 4095 to 4097, the byte at 4096 is a
    // continuation, so end steps back to 4095, the lead byte, and the whole character goes.
    std::size_t end = kMaxJournalTextBytes;
    // Continuation bytes (10xxxxxx) belong to the character that starts before them.
    while (end > 0 && (static_cast<unsigned char>(fitted[end]) & 0xC0) == 0x80) --end;
    fitted.resize(end);
  }
  return fitted;
}

// Each record's members in the order its line shows them (ordered_json keeps them so).
Json toJson(const RunRecord& run) {
  return {{"record", "run"},
          {"kind", runKindName(run.kind)},
          {"identity", fitText(run.identity)},
          {"started", formatJournalTime(run.started)},
          {"recipients", run.recipients},
          {"concurrency", run.concurrency}};
}

Json toJson(const StartedRecord& started) {
  return {{"record", "started"},
          {"recipient", started.recipient},
          {"time", formatJournalTime(started.time)}};
}

Json toJson(const ReservedRecord& reserved) {
  // An explicit array, because a default Json is null: with no ranges the member would otherwise
  // be written as null instead of [].
  Json ranges = Json::array();
  for (const PositionRange& range : reserved.recipients) {
    ranges.push_back(Json::array({range.first, range.last}));
  }
  return {{"record", "reserved"},
          {"recipients", std::move(ranges)},
          {"time", formatJournalTime(reserved.time)}};
}

Json toJson(const UnreservedRecord& unreserved) {
  return {{"record", "unreserved"}, {"time", formatJournalTime(unreserved.time)}};
}

Json toJson(const DeliveredRecord& delivered) {
  return {{"record", "delivered"},
          {"recipient", delivered.recipient},
          {"attempts", delivered.attempts},
          {"time", formatJournalTime(delivered.time)}};
}

Json toJson(const FailedRecord& failed) {
  // Built in steps because "errcode" may be left out. Members keep their insertion order, so the
  // assignments below must stay in this sequence for "errcode" to fall between "cause" and
  // "retryable".
  Json line = {{"record", "failed"},
               {"recipient", failed.recipient},
               {"attempts", failed.attempts},
               {"cause", fitText(failed.cause)}};
  // Tests whether a code is present, not its value, so an errcode of 0 is still written.
  if (failed.errcode) line["errcode"] = *failed.errcode;
  line["retryable"] = failed.retryable;
  line["uncertain"] = failed.uncertain;
  line["time"] = formatJournalTime(failed.time);
  return line;
}

Json toJson(const NotSentRecord& notSent) {
  return {{"record", "not-sent"},
          {"recipient", notSent.recipient},
          {"cause", fitText(notSent.cause)},
          {"time", formatJournalTime(notSent.time)}};
}

Json toJson(const EndRecord& end) {
  return {{"record", "end"},
          {"time", formatJournalTime(end.time)},
          {"delivered", end.delivered},
          {"failed", end.failed},
          {"summary", fitText(end.summary)}};
}

// Shares the name "end" with EndRecord; the reader tells the two apart by the presence of
// "stopped", so that member must be written even when its text is empty. "started" is a count
// here, while in a run record it is a time.
Json toJson(const StoppedRecord& stopped) {
  return {{"record", "end"},
          {"time", formatJournalTime(stopped.time)},
          {"stopped", fitText(stopped.signal)},
          {"started", stopped.started},
          {"recipients", stopped.recipients}};
}

// Reads the members of one record, remembering the first fault met, so that a record reads as one
// list of its members and is refused after it when any was faulty.
class Members {
 public:
  // Keeps a reference, not a copy, so the object must outlive this reader.
  explicit Members(const Json& object) : object_(object) {}

  const std::optional<std::string>& fault() const { return fault_; }

  // A whole number from 0.
  std::size_t count(std::string_view name) {
    const Json* member = find(name);
    // find has already recorded the missing member, so the 0 is only a filler that the caller must
    // not use.
    if (member == nullptr) return 0;
    // The parser stores whole numbers without a minus sign as unsigned, so 5 passes while -1, 5.0
    // and "5" are refused. The second test matters where size_t is narrower than 64 bits: without
    // it the cast would drop the high bits.
    if (member->is_number_unsigned() &&
        member->get<std::uint64_t>() <= std::numeric_limits<std::size_t>::max()) {
      return static_cast<std::size_t>(member->get<std::uint64_t>());
    }
    fail(name, "is not a whole number from 0");
    return 0;
  }

  // A whole number from 1; `why` says what a 0 would mean.
  std::size_t countFromOne(std::string_view name, std::string_view why) {
    const std::size_t value = count(name);
    // count also gives 0 for a missing or mistyped member. Calling fail again is harmless then,
    // since the earlier and more exact reason is kept.
    if (value == 0) fail(name, why);
    return value;
  }

  // A whole number from 0 to `most`.
  std::size_t atMost(std::string_view name, std::size_t most) {
    const std::size_t value = count(name);
    // A value equal to the limit passes. A faulty member reads as 0 and so never adds a second
    // reason here.
    if (value > most) {
      std::string why = "is more than ";
      why.append(std::to_string(most));
      fail(name, why);
    }
    return value;
  }

  std::size_t position(std::string_view name) {
    return countFromOne(name, "is 0: positions start at 1");
  }

  std::string text(std::string_view name) {
    const Json* member = find(name);
    if (member == nullptr) return {};
    if (member->is_string()) return member->get<std::string>();
    fail(name, "is not a string");
    return {};
  }

  bool flag(std::string_view name) {
    const Json* member = find(name);
    return member != nullptr && flagValue(name, *member);
  }

  // Like flag, but an absent member is false: for members added after the format's first
  // version.
  bool optionalFlag(std::string_view name) {
    // Looks the member up directly because find would record its absence as a fault. A member that
    // is present but not a boolean is still refused.
    const auto found = object_.find(name);
    return found != object_.end() && flagValue(name, *found);
  }

  // The first fault of the members read, or that of a failure both retryable and uncertain.
  std::optional<std::string> failureFault(const FailedRecord& failed) const {
    // A fault in a single member takes precedence, since the flags may then be fillers. The pair
    // is tested only once the members have read well.
    if (fault_ || !(failed.retryable && failed.uncertain)) return fault_;
    return "a failure both \"retryable\" and \"uncertain\"";
  }

  JournalTime time(std::string_view name) {
    const Json* member = find(name);
    if (member == nullptr) return {};
    if (member->is_string()) {
      // A string that does not parse falls through to the same fault as a value that is not a
      // string.
      if (const auto time = parseJournalTime(member->get_ref<const std::string&>())) return *time;
    }
    fail(name, "is not a UTC time like 2026-12-16T10:00:00.123Z");
    return {};
  }

  // Ranges of positions as [first, last] pairs, ascending, each beginning past the one before's
  // next position: at least one.
  std::vector<PositionRange> ranges(std::string_view name) {
    const Json* member = find(name);
    if (member == nullptr) return {};
    std::vector<PositionRange> found;
    if (!member->is_array() || member->empty()) {
      fail(name, "is not a list of [first, last] positions");
      return {};
    }
    std::size_t after = 0;  // the last position of the range before
    std::size_t total = 0;
    for (const Json& pair : *member) {
      const auto first = positionOf(pair, 0);
      const auto last = positionOf(pair, 1);
      // positionOf looks only at the index it is given, so the size test is what refuses a third
      // element, as in [1,2,3]. A single position is written with both ends equal, as in [7,7].
      if (pair.size() != 2 || !first || !last || *first > *last) {
        fail(name, "is not a list of [first, last] positions");
        return {};
      }
      // After [1,3] a range starting at 4 is refused, as 4 <= 3 + 1, and one starting at 5 passes.
      // The first range is exempt: after is still 0 then, and a start at position 1 would meet the
      // test.
      if (*first <= after + 1 && !found.empty()) {
        fail(name, "holds ranges out of order or touching");
        return {};
      }
      // Capping the span before adding keeps the sum from overflowing on a huge range: at most
      // 1025 is added to a total of at most 1024. [1,1024] adds 1023 + 1 and is accepted, while
      // [1,1025] adds 1025 and is refused.
      total += std::min(*last - *first, kMaxJournalReservation) + 1;
      if (total > kMaxJournalReservation) {
        fail(name, "holds more than " + std::to_string(kMaxJournalReservation) + " positions");
        return {};
      }
      found.push_back({.first = *first, .last = *last});
      after = *last;
    }
    return found;
  }

  // A 64-bit integer, or nullopt when the member is absent.
  std::optional<std::int64_t> optionalInteger(std::string_view name) {
    const auto found = object_.find(name);
    if (found == object_.end()) return std::nullopt;
    // is_number_integer holds for signed and unsigned values alike. Negative numbers fit as they
    // are, but an unsigned one above the signed maximum, such as 9223372036854775808, would change
    // value in the conversion and is refused.
    const bool fits = found->is_number_integer() &&
                      (!found->is_number_unsigned() ||
                       found->get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (fits) return found->get<std::int64_t>();
    fail(name, "is not a 64-bit integer");
    // The result is the same as for an absent member; only the recorded fault tells the two apart.
    return std::nullopt;
  }

  RunKind kind(std::string_view name) {
    const std::string value = text(name);
    // Compares with the names the writer uses, so the spellings cannot differ. A new RunKind must
    // be added to this list as well, or lines written with it would be refused.
    for (const RunKind kind : {RunKind::kSend, RunKind::kResume, RunKind::kRetryFailed}) {
      if (value == runKindName(kind)) return kind;
    }
    fail(name, "is not \"send\", \"resume\" or \"retry-failed\"");
    return RunKind::kSend;
  }

  std::string identity(std::string_view name) {
    std::string value = text(name);
    // all_of is true for an empty string, so the length test is what refuses one. The faulty value
    // is still returned, and checked discards it.
    const bool lowercaseHex = std::ranges::all_of(
        value, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (value.size() != 64 || !lowercaseHex) {
      fail(name, "is not 64 lowercase hexadecimal digits");
    }
    return value;
  }

 private:
  bool flagValue(std::string_view name, const Json& member) {
    if (member.is_boolean()) return member.get<bool>();
    fail(name, "is not true or false");
    return false;
  }

  // Records no fault itself: ranges words one reason for the whole member. The array and size
  // tests must come before pair[index], since indexing a const array past its end is undefined.
  static std::optional<std::size_t> positionOf(const Json& pair, std::size_t index) {
    if (!pair.is_array() || pair.size() <= index || !pair[index].is_number_unsigned()) {
      return std::nullopt;
    }
    const std::uint64_t value = pair[index].get<std::uint64_t>();
    if (value == 0 || value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(value);
  }

  const Json* find(std::string_view name) {
    const auto found = object_.find(name);
    if (found == object_.end()) {
      fail(name, "is missing");
      return nullptr;
    }
    return &*found;
  }

  void fail(std::string_view name, std::string_view what) {
    // Later faults are dropped because they may only follow from the first, as when countFromOne
    // sees the 0 that stands for a missing member.
    if (fault_) return;
    std::string text = "\"";
    text.append(name).append("\" ").append(what);
    fault_ = std::move(text);
  }

  const Json& object_;
  std::optional<std::string> fault_;
};

// The record is built as an argument, so its member reads have finished before this body runs.
// Members is taken by reference and therefore shows their faults here. Braced initialisers run
// left to right, so the fault reported is that of the earliest faulty field in the struct's order.
template <typename Record>
std::expected<JournalRecord, std::string> checked(const Members& members, Record record) {
  if (members.fault()) return std::unexpected(*members.fault());
  return JournalRecord{std::move(record)};
}

}  // namespace

std::string_view runKindName(RunKind kind) {
  switch (kind) {
    case RunKind::kSend:
      return "send";
    case RunKind::kResume:
      return "resume";
    case RunKind::kRetryFailed:
      return "retry-failed";
  }
  return "send";
}

std::string renderJournalLine(const JournalRecord& record) {
  // The alternative's type selects the overload, so adding a type to JournalRecord without a
  // toJson for it fails to compile.
  const Json line = std::visit([](const auto& r) { return toJson(r); }, record);
  // Every text is well-formed UTF-8 by now, so the replacing handler never acts; it only keeps
  // dump from having a way to throw. ensure_ascii off: characters stay readable UTF-8.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  // JSON escapes line feeds within texts and an indent of -1 adds none, so this is the only raw
  // one and the record stays on one line.
  text.push_back('\n');
  return text;
}

std::expected<JournalRecord, std::string> parseJournalLine(std::string_view line) {
  // Checked before parsing, so that an overlong line is turned away without building a document
  // from it.
  if (line.size() > kMaxJournalLineBytes) {
    std::string reason = "longer than ";
    reason.append(std::to_string(kMaxJournalLineBytes)).append(" bytes");
    return std::unexpected(std::move(reason));
  }
  Json document;
  try {
    document = Json::parse(line.begin(), line.end());
  } catch (const nlohmann::json::exception& error) {
    std::string reason = "not JSON: ";
    reason.append(describeJsonError(error));
    return std::unexpected(std::move(reason));
  }
  // Members expects an object: without this test a line such as [] would be reported as having no
  // "record".
  if (!document.is_object()) return std::unexpected(std::string("not a JSON object"));

  Members members(document);
  const std::string record = members.text("record");
  // Must precede the comparisons: a missing or mistyped name reads as empty and would be reported
  // as an unknown record instead.
  if (members.fault()) return std::unexpected(*members.fault());
  if (record == "run") {
    return checked(members,
                   RunRecord{.kind = members.kind("kind"),
                             .identity = members.identity("identity"),
                             .started = members.time("started"),
                             .recipients = members.atMost("recipients", kMaxJournalRecipients),
                             .concurrency = members.countFromOne(
                                 "concurrency", "is 0: a run sends to at least one")});
  }
  if (record == "started") {
    return checked(members, StartedRecord{.recipient = members.position("recipient"),
                                          .time = members.time("time")});
  }
  if (record == "reserved") {
    return checked(members, ReservedRecord{.recipients = members.ranges("recipients"),
                                           .time = members.time("time")});
  }
  if (record == "unreserved") {
    return checked(members, UnreservedRecord{.time = members.time("time")});
  }
  if (record == "delivered") {
    return checked(members,
                   DeliveredRecord{.recipient = members.position("recipient"),
                                   .attempts = members.countFromOne(
                                       "attempts", "is 0: a delivery takes at least one post"),
                                   .time = members.time("time")});
  }
  if (record == "failed") {
    // Kept in a variable rather than passed to checked, because failureFault needs both flags of
    // the finished record. "attempts" is read with count, so 0 is accepted here, unlike in a
    // delivered record.
    FailedRecord failed{.recipient = members.position("recipient"),
                        .attempts = members.count("attempts"),
                        .cause = members.text("cause"),
                        .errcode = members.optionalInteger("errcode"),
                        .retryable = members.flag("retryable"),
                        .uncertain = members.optionalFlag("uncertain"),
                        .time = members.time("time")};
    if (const auto fault = members.failureFault(failed)) return std::unexpected(*fault);
    return JournalRecord{std::move(failed)};
  }
  if (record == "not-sent") {
    return checked(members, NotSentRecord{.recipient = members.position("recipient"),
                                          .cause = members.text("cause"),
                                          .time = members.time("time")});
  }
  if (record == "end") {
    // Presence alone decides: a "stopped" of null still selects StoppedRecord and is then refused
    // as not a string.
    if (document.contains("stopped")) {
      StoppedRecord stopped{.time = members.time("time"),
                            .signal = members.text("stopped"),
                            .started = members.count("started"),
                            .recipients = members.count("recipients")};
      // A missing or mistyped member leaves the signal empty too, so this reason is given only
      // when no other fault was met.
      if (!members.fault() && stopped.signal.empty()) {
        return std::unexpected(std::string("\"stopped\" names no signal"));
      }
      return checked(members, std::move(stopped));
    }
    return checked(members, EndRecord{.time = members.time("time"),
                                      .delivered = members.count("delivered"),
                                      .failed = members.count("failed"),
                                      .summary = members.text("summary")});
  }
  // The name is shown cut short: a damaged line may hold anything there.
  std::string unknown = "unknown record \"";
  // The cut at 40 bytes may split a character; fitText replaces the broken piece, so the reason
  // stays well-formed UTF-8.
  unknown.append(fitText(record.substr(0, kMaxNameShown))).append("\"");
  return std::unexpected(std::move(unknown));
}

}  // namespace notifier
