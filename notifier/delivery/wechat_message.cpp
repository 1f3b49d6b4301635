/*
 * Turns a recipient and a text into the JSON body of one send request, and turns the JSON that
 * comes back into an errcode and errmsg. TextMessageBodies escapes the text once in its
 * constructor; bodyFor then only joins a fixed prefix, the escaped identifier and that finished
 * tail. readWechatAnswer writes into a record the caller owns, so values from an earlier attempt
 * survive an answer that omits them. meaningOfErrcode stands apart: it maps a code to fixed
 * wording and keeps no state.
 */
#include "notifier/delivery/wechat_message.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "notifier/base/json_members.h"
#include "notifier/base/secret_memory.h"
#include "notifier/base/utf8.h"

namespace notifier {
namespace {

constexpr std::string_view kBeforeTouser = R"({"touser":)";

// `text` as one JSON string. The text is well-formed UTF-8 by now, so the replacing handler never
// acts; it only keeps dump from having a way to throw. ensure_ascii off: characters go out as raw
// UTF-8.
std::string jsonString(std::string_view text) {
  // An indent of -1 selects the compact form on a single line. The result includes its own
  // surrounding quotes, which is why the literals around it have none there.
  return Json(replaceInvalidUtf8(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The two braces close "text" and then the outer object. For the text hi, the tail is 43 bytes
// long, line feed included.
TextMessageBodies::TextMessageBodies(std::string_view content)
    : afterTouser_(R"(,"msgtype":"text","text":{"content":)" + jsonString(content) + "}}\n") {}

std::string TextMessageBodies::bodyFor(std::string_view touser) const {
  std::string identifier = jsonString(touser);
  std::string body;
  // The sum is the exact final size: touser o1 with the text hi gives 10 + 4 + 43 = 57 bytes. The
  // appends therefore never reallocate, which would leave a copy of the identifier behind in a
  // freed buffer.
  body.reserve(kBeforeTouser.size() + identifier.size() + afterTouser_.size());
  body.append(kBeforeTouser).append(identifier).append(afterTouser_);
  // This clears the escaped copy only; the returned body still holds the identifier.
  wipe(identifier);
  return body;
}

std::string buildTextMessageBody(std::string_view touser, std::string_view content) {
  return TextMessageBodies(content).bodyFor(touser);
}

// Both views in a result point at string literals, so a caller may keep them for as long as the
// program runs.
std::optional<ErrcodeMeaning> meaningOfErrcode(std::int64_t errcode) {
  constexpr std::string_view kTokenNotValid =
      "the access token is not valid: the process that writes the token cache is failing, or "
      "another process renewed the token";
  switch (errcode) {
    case -1:
      return ErrcodeMeaning{"WeChat busy", "WeChat's system was busy; a later run may succeed"};
    case 40001:
    case 40014:
      return ErrcodeMeaning{"access token not valid", kTokenNotValid};
    case 40003:
      return ErrcodeMeaning{"not an OpenID of this account",
                            "not an OpenID of this account: a wrong identifier key or IV, or a "
                            "list made for another account"};
    // The wording holds only if the caller has already sent a second time after this code.
    case kErrcodeTokenExpired:
      return ErrcodeMeaning{"token expired",
                            "the access token had expired, and again after the one retry: the "
                            "process that writes the token cache is not renewing it"};
    case 43004:
      return ErrcodeMeaning{"no longer a follower", "the recipient no longer follows the account"};
    case 45009:
      return ErrcodeMeaning{"daily quota used up",
                            "the account's daily quota of this interface is used up: later "
                            "sends today will fail too"};
    case 45015:
      return ErrcodeMeaning{"not written within 48 hours",
                            "the recipient has not written to the account within the last 48 "
                            "hours"};
    case 45047:
      return ErrcodeMeaning{"too many messages to this recipient",
                            "too many messages to this recipient within the 48-hour window"};
    case 48001:
      return ErrcodeMeaning{"no permission for this interface",
                            "the account lacks permission for this interface"};
    default:
      return std::nullopt;
  }
}

std::expected<void, std::string> readWechatAnswer(std::string_view body, WechatAnswer& answer) {
  // Checked ahead of parsing because nlohmann's parser skips a UTF-8 byte-order mark and would
  // accept the body.
  if (startsWithByteOrderMark(body)) {
    return std::unexpected(
        std::string("WeChat's answer is not JSON: it starts with a byte-order mark"));
  }
  Json document;
  try {
    // A stream read takes the first value and leaves whatever follows it unread.
    std::istringstream stream{std::string(body)};
    stream >> document;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected("WeChat's answer is not JSON: " + describeJsonError(error));
  }
  // A bare null succeeds and leaves the record alone: an errcode of 42001 from an earlier attempt
  // is still there afterwards.
  if (document.is_null()) return {};
  if (!document.is_object())
    return std::unexpected(std::string("WeChat's answer is not a JSON object"));

  for (const auto& [key, member] : document.items()) {
    if (namesMember(key, "errcode")) {
      if (member.is_null()) continue;
      // is_number_integer is true for unsigned values too, so those need a range check before the
      // conversion to signed. 9223372036854775807 passes, 9223372036854775808 is refused instead
      // of turning negative, and 1.0 is refused as a floating-point value.
      const bool fits = member.is_number_integer() &&
                        (!member.is_number_unsigned() ||
                         member.get<std::uint64_t>() <=
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
      if (!fits)
        return std::unexpected(std::string("WeChat's answer: \"errcode\" is not an integer"));
      answer.errcode = member.get<std::int64_t>();
    } else if (namesMember(key, "errmsg")) {
      if (member.is_null()) continue;
      if (!member.is_string())
        return std::unexpected(std::string("WeChat's answer: \"errmsg\" is not a string"));
      answer.errmsg = member.get<std::string>();
    }
  }
  return {};
}

}  // namespace notifier
