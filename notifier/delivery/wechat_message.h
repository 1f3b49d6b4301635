// The pure parts of one customer-service text message to WeChat: the request body, and reading
// WeChat's answer. Nothing here touches the network.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace notifier {

// WeChat's errcode for an access token that has timed out.
inline constexpr std::int64_t kErrcodeTokenExpired = 42001;

// Returns the request body {"touser":...,"msgtype":"text","text":{"content":...}} followed by one
// line feed: members in that order, no white space between tokens, non-ASCII characters as raw
// UTF-8 (bytes outside well-formed UTF-8 as U+FFFD, see base/utf8.h), and only what JSON
// requires escaped. Never fails, never throws.
std::string buildTextMessageBody(std::string_view touser, std::string_view content);

// The bodies of one message text to many recipients, byte for byte buildTextMessageBody's: the
// text is made into JSON once, and each recipient's body takes a copy of it around its own
// identifier.
class TextMessageBodies {
 public:
  explicit TextMessageBodies(std::string_view content);
  std::string bodyFor(std::string_view touser) const;

 private:
  std::string afterTouser_;  // from the identifier's closing quote to the final line feed
};

// What an operator needs to know of one of WeChat's errcodes: a short label that failures with
// the code share in the run's summary, and its meaning in plain words.
struct ErrcodeMeaning {
  std::string_view label;    // "not written within 48 hours"
  std::string_view meaning;  // "the recipient has not written to the account within ..."
};

// The meaning of the errcodes an operator meets (-1, 40001, 40003, 40014, 42001, 43004, 45009,
// 45015, 45047, 48001); nullopt for any other code.
std::optional<ErrcodeMeaning> meaningOfErrcode(std::int64_t errcode);

// WeChat's answer. One record serves every attempt of a send: a member that an answer lacks, or
// holds as null, keeps the value that the record held before.
struct WechatAnswer {
  std::int64_t errcode = 0;
  std::string errmsg;
};

// Reads the first JSON value of `body` into `answer`; whatever follows that value is not looked
// at. Member names match in any ASCII letter case, other members are passed over. Fails, with a
// text naming the fault but never quoting the body, when the body is empty or does not start
// with a well-formed JSON value, the value is neither an object nor null, "errcode" is not an
// integer (a 64-bit one) or null, or "errmsg" is not a string or null; `answer` may then be
// partly updated. Never throws.
std::expected<void, std::string> readWechatAnswer(std::string_view body, WechatAnswer& answer);

}  // namespace notifier
