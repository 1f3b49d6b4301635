// Fuzzes the request body writer with arbitrary recipient identifier and message text bytes.
// Properties of every body:
// - valid UTF-8 and one well-formed JSON value, followed by exactly one line feed;
// - members in the order touser, msgtype, text, and in text only content; msgtype is "text";
// - no white space between tokens, and no \u escape but for a control character;
// - touser and content decode to the input with each byte that belongs to no well-formed UTF-8
//   sequence replaced by one U+FFFD, as the reference sanitiser below, written apart from the
//   writer's own, gives it: it decodes each sequence to its code point and judges that.
// The writer's sanitiser is also held to the reference directly, since the JSON writer's own
// replacing of bad bytes would hide some of its faults from the body.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "notifier/base/utf8.h"
#include "notifier/delivery/wechat_message.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point of the well-formed UTF-8 sequence at `at` and its length, or length 0.
struct Decoded {
  char32_t codePoint = 0;
  std::size_t length = 0;
};

Decoded decodeAt(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t codePoint = 0;
  char32_t least = 0;  // below this the form is overlong
  if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (bytes.size() - at < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    codePoint = codePoint << 6 | (byte(i) & 0x3F);
  }
  if (codePoint < least || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
    return {};
  return {codePoint, length};
}

std::string sanitised(std::string_view bytes) {
  std::string text;
  for (std::size_t at = 0; at < bytes.size();) {
    const Decoded decoded = decodeAt(bytes, at);
    if (decoded.length == 0) {
      text.append(kReplacement);
      ++at;
    } else {
      text.append(bytes.substr(at, decoded.length));
      at += decoded.length;
    }
  }
  return text;
}

bool validUtf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = decodeAt(bytes, at).length;
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Walks the JSON text: outside strings no white space; inside, every \u escape is of a control
// character (the writer leaves every other character as it is).
bool compactAndSparinglyEscaped(std::string_view json) {
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      if (i + 1 >= json.size()) return false;
      if (json[i + 1] == 'u') {
        if (i + 5 >= json.size()) return false;
        const unsigned long value = std::stoul(std::string(json.substr(i + 2, 4)), nullptr, 16);
        if (value >= 0x20) return false;
      }
      ++i;
    }
  }
  return !inString;
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte says how long touser is; the rest after it is the content.
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = std::min<std::size_t>(data[0], rest.size());
  const std::string_view touser = rest.substr(0, split);
  const std::string_view content = rest.substr(split);

  fuzz::require(notifier::replaceInvalidUtf8(rest) == sanitised(rest),
                "the sanitiser replaces exactly the bytes of no well-formed sequence");
  const std::string body = notifier::buildTextMessageBody(touser, content);

  fuzz::require(body.ends_with("}\n"), "the body ends with one line feed after the brace");
  const std::string_view json(body.data(), body.size() - 1);
  fuzz::require(validUtf8(body), "the body is valid UTF-8");
  fuzz::require(nlohmann::json::accept(json), "the body is one well-formed JSON value");
  fuzz::require(compactAndSparinglyEscaped(json),
                "no white space between tokens, \\u only for control characters");

  const auto document = nlohmann::ordered_json::parse(json);
  fuzz::require(document.is_object() &&
                    keysOf(document) == std::vector<std::string>{"touser", "msgtype", "text"},
                "members touser, msgtype, text in this order");
  fuzz::require(document["msgtype"] == "text", "msgtype is text");
  fuzz::require(document["text"].is_object() &&
                    keysOf(document["text"]) == std::vector<std::string>{"content"},
                "text holds content alone");
  fuzz::require(
      document["touser"].is_string() && document["touser"].get<std::string>() == sanitised(touser),
      "touser decodes to the identifier, bad bytes as U+FFFD each");
  fuzz::require(document["text"]["content"].is_string() &&
                    document["text"]["content"].get<std::string>() == sanitised(content),
                "content decodes to the message text, bad bytes as U+FFFD each");
  return 0;
}
