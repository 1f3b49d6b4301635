#include "notifier/journal/journal_time.h"

namespace notifier {
namespace {

// A time's fields as its text gives them.
struct TimeFields {
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned millisecond = 0;
};

// The forms of a time: each letter stands for one digit of a field (y year, M month, d day, h hour,
// m minute, s second, f millisecond), every other character for itself. One description serves
// both writing and reading, so that the two cannot drift apart.
constexpr std::string_view kLineTimeForm = "yyyy-MM-ddThh:mm:ss.fffZ";
constexpr std::string_view kFileNameTimeForm = "yyyyMMddThhmmss.fffZ";
static_assert(kFileNameTimeForm.size() == kCompactJournalTimeBytes);

unsigned* fieldOfLetter(TimeFields& fields, char letter) {
  switch (letter) {
    case 'y':
      return &fields.year;
    case 'M':
      return &fields.month;
    case 'd':
      return &fields.day;
    case 'h':
      return &fields.hour;
    case 'm':
      return &fields.minute;
    case 's':
      return &fields.second;
    case 'f':
      return &fields.millisecond;
    default:
      return nullptr;
  }
}

std::string formatTime(JournalTime time, std::string_view form) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> clock{time - day};
  TimeFields fields{.year = static_cast<unsigned>(static_cast<int>(date.year())),
                    .month = static_cast<unsigned>(date.month()),
                    .day = static_cast<unsigned>(date.day()),
                    .hour = static_cast<unsigned>(clock.hours().count()),
                    .minute = static_cast<unsigned>(clock.minutes().count()),
                    .second = static_cast<unsigned>(clock.seconds().count()),
                    .millisecond = static_cast<unsigned>(clock.subseconds().count())};
  std::string text(form);
  // Each field's digits from the last one backwards, so that a run of letters takes its value's
  // digits lowest first.
  for (std::size_t i = text.size(); i-- > 0;) {
    if (unsigned* field = fieldOfLetter(fields, form[i])) {
      text[i] = static_cast<char>('0' + *field % 10);
      *field /= 10;
    }
  }
  return text;
}

std::optional<JournalTime> parseTime(std::string_view text, std::string_view form) {
  if (text.size() != form.size()) return std::nullopt;
  TimeFields fields;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (unsigned* field = fieldOfLetter(fields, form[i])) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      *field = *field * 10 + static_cast<unsigned>(text[i] - '0');
    } else if (text[i] != form[i]) {
      return std::nullopt;
    }
  }
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(fields.year)},
                                         std::chrono::month{fields.month},
                                         std::chrono::day{fields.day}};
  // The system clock counts no leap seconds, so a 60th second never comes from it.
  if (!date.ok() || fields.hour > 23 || fields.minute > 59 || fields.second > 59) {
    return std::nullopt;
  }
  return JournalTime{std::chrono::sys_days{date}} + std::chrono::hours{fields.hour} +
         std::chrono::minutes{fields.minute} + std::chrono::seconds{fields.second} +
         std::chrono::milliseconds{fields.millisecond};
}

}  // namespace

JournalTime journalNow() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::string formatJournalTime(JournalTime time) {
  return formatTime(time, kLineTimeForm);
}

std::optional<JournalTime> parseJournalTime(std::string_view text) {
  return parseTime(text, kLineTimeForm);
}

std::string formatCompactJournalTime(JournalTime time) {
  return formatTime(time, kFileNameTimeForm);
}

std::optional<JournalTime> parseCompactJournalTime(std::string_view text) {
  return parseTime(text, kFileNameTimeForm);
}

}  // namespace notifier
