/*
 * Stateless helpers that compare member names, spot a byte-order mark and trim the JSON reader's
 * error texts.
 */
#include "notifier/base/json_members.h"

#include "notifier/base/ascii.h"

namespace notifier {

bool namesMember(std::string_view key, std::string_view name) {
  return equalsIgnoringAsciiCase(key, name);
}

bool startsWithByteOrderMark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF");
}

std::string describeJsonError(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 9: ...; last read: '...'"
  if (text.starts_with('[')) {
    if (const std::size_t close = text.find("] "); close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  // Everything from here on goes, since the quoted excerpt may itself hold quotes or semicolons.
  if (const std::size_t excerpt = text.find("; last read"); excerpt != std::string_view::npos) {
    text = text.substr(0, excerpt);
  }
  // Copied, since the view points into the exception's own text.
  return std::string(text);
}

}  // namespace notifier
