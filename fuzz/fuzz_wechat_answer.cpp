// Fuzzes the reader of WeChat's answer with two arbitrary bodies read one after the other into one
// record, as the two attempts of a send do. Beyond never crashing, hanging, leaking or throwing:
// - a body read successfully sets each of errcode and errmsg to its member's value when the body's
//   first JSON value names it (in any letter case, the last such member in the document winning)
//   with a value other than null, and leaves it as it was otherwise, so that a member the second
//   answer lacks keeps the first answer's value; the expectation is worked out here from a SAX
//   walk of the first value, not from a parsed document;
// - success only when the body starts with a well-formed JSON value that is an object or null;
// - no failure text quotes the body: a marker spliced into the body never shows in it;
// - reading is deterministic.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "notifier/delivery/wechat_message.h"

namespace {

using Json = nlohmann::json;
constexpr std::string_view kMarker = "SECRETMARK";

// What a top-level member holds, as far as the answer cares.
struct Member {
  enum class Kind { Null, Integer, TooBig, String, Other } kind = Kind::Other;
  std::int64_t integer = 0;
  std::string text;
};

// Walks the body's first JSON value and records the top-level members: the kinds of value and the
// last value of each distinct key, in the order each key first appears.
class TopLevel : public nlohmann::json_sax<Json> {
 public:
  bool isObject = false;
  bool isNull = false;
  std::vector<std::pair<std::string, Member>> members;

  bool null() override { return scalar({Member::Kind::Null, 0, {}}); }
  bool boolean(bool) override { return scalar({}); }
  bool number_integer(number_integer_t value) override {
    return scalar({Member::Kind::Integer, value, {}});
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return scalar({Member::Kind::TooBig, 0, {}});
    return scalar({Member::Kind::Integer, static_cast<std::int64_t>(value), {}});
  }
  bool number_float(number_float_t, const string_t&) override { return scalar({}); }
  bool string(string_t& value) override { return scalar({Member::Kind::String, 0, value}); }
  bool binary(binary_t&) override { return scalar({}); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) isObject = true;
    if (depth_ == 1) set({});
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) set({});
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& value) override {
    if (depth_ == 1) key_ = value;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(Member member) {
    if (depth_ == 0) isNull = member.kind == Member::Kind::Null;
    if (depth_ == 1) set(std::move(member));
    return true;
  }
  void set(Member member) {
    for (auto& [name, held] : members) {
      if (name == key_) {
        held = std::move(member);
        return;
      }
    }
    members.emplace_back(key_, std::move(member));
  }

  int depth_ = 0;
  std::string key_;
};

// The record that reading `body` into `before` must give, or nullopt when the read must fail.
std::optional<notifier::WechatAnswer> expectedAfter(std::string_view body,
                                                    notifier::WechatAnswer before) {
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  TopLevel walk;
  if (!Json::sax_parse(body.begin(), body.end(), &walk, nlohmann::json::input_format_t::json,
                       /*strict=*/false)) {
    return std::nullopt;
  }
  if (walk.isNull) return before;
  if (!walk.isObject) return std::nullopt;
  for (const auto& [name, member] : walk.members) {
    if (member.kind == Member::Kind::Null) continue;
    if (fuzz::sameLetters(name, "errcode")) {
      if (member.kind != Member::Kind::Integer) return std::nullopt;
      before.errcode = member.integer;
    } else if (fuzz::sameLetters(name, "errmsg")) {
      if (member.kind != Member::Kind::String) return std::nullopt;
      before.errmsg = member.text;
    }
  }
  return before;
}

// Reads `body` into `answer`, checks the outcome against the expectation, and returns whether
// the read succeeded.
bool readAndCheck(std::string_view body, notifier::WechatAnswer& answer) {
  const std::optional<notifier::WechatAnswer> expected = expectedAfter(body, answer);
  const notifier::WechatAnswer before = answer;
  const std::expected<void, std::string> read = notifier::readWechatAnswer(body, answer);

  fuzz::require(read.has_value() == expected.has_value(),
                "the body is refused exactly when it is not an answer");
  if (read) {
    fuzz::require(answer.errcode == expected->errcode && answer.errmsg == expected->errmsg,
                  "each member read sets its field, each member lacking keeps it");
  } else {
    fuzz::require(!read.error().empty(), "a failure says why");
    fuzz::require(read.error().find(kMarker) == std::string::npos,
                  "no failure text quotes the body");
  }

  notifier::WechatAnswer again = before;
  const auto readAgain = notifier::readWechatAnswer(body, again);
  fuzz::require(readAgain.has_value() == read.has_value() &&
                    (!read || (again.errcode == answer.errcode && again.errmsg == answer.errmsg)),
                "reading is deterministic");
  return read.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes say where the first body ends, the rest is the two bodies.
  const std::string_view bodies(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t split =
      (std::size_t{data[0]} | std::size_t{data[1]} << 8) % (bodies.size() + 1);
  const std::string_view first = bodies.substr(0, split);
  const std::string_view second = bodies.substr(split);

  notifier::WechatAnswer answer;  // errcode 0, errmsg empty, as made before the first attempt
  if (readAndCheck(first, answer)) readAndCheck(second, answer);

  // Each body with the marker spliced in where its first byte says.
  for (const std::string_view body : {first, second}) {
    std::string marked(body);
    marked.insert(body.empty() ? 0 : static_cast<unsigned char>(body[0]) % (body.size() + 1),
                  kMarker);
    notifier::WechatAnswer fresh;
    readAndCheck(marked, fresh);
  }
  return 0;
}
