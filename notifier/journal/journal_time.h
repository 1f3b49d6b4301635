// The journal's times: UTC to the millisecond, in the one form its lines carry
// ("2026-12-16T10:00:00.123Z") and the compact one its file names carry ("20261216T100000.123Z").
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace notifier {

// Journal times are UTC to the millisecond, as written ("2026-12-16T10:00:00.123Z"): a time read
// back equals the time written.
using JournalTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The system clock's time now, cut to the millisecond.
JournalTime journalNow();

// `time` as RFC 3339 in UTC with milliseconds: "2026-12-16T10:00:00.123Z". Years 0 to 9999.
std::string formatJournalTime(JournalTime time);

// The time that `text` gives in exactly the form formatJournalTime writes; nullopt for any other
// text (another form of RFC 3339 included) and for dates or times that do not exist.
std::optional<JournalTime> parseJournalTime(std::string_view text);

// `time` as a file name carries it, the same fields without dashes and colons:
// "20261216T100000.123Z", always kCompactJournalTimeBytes long. Years 0 to 9999.
inline constexpr std::size_t kCompactJournalTimeBytes = 20;
std::string formatCompactJournalTime(JournalTime time);

// The time that `text` gives in exactly the form formatCompactJournalTime writes; nullopt for any
// other text and for dates or times that do not exist.
std::optional<JournalTime> parseCompactJournalTime(std::string_view text);

}  // namespace notifier
