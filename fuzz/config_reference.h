// The configuration reader as it was when it parsed the whole text into one document and walked
// that: the reference the streaming reader is checked against. Same failure texts, same record.
// Its document keeps every member of an object as written, a key named twice included, and it
// walks them in file order: a later member naming a field replaces what an earlier one gave (null
// too, as absent). Not part of the program, which must never hold a whole configuration.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/base/json_members.h"
#include "notifier/input/config_reader.h"

namespace reference {

using notifier::namesMember;

// An object's members as written, in file order: where the JSON reader would replace the value
// of a key named again, a new member is added instead.
template <class Key, class T, class Less = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct EveryMember : nlohmann::ordered_map<Key, T, Less, Allocator> {
  using nlohmann::ordered_map<Key, T, Less, Allocator>::ordered_map;
  T& operator[](const Key& key) {
    this->emplace_back(key, T());
    return this->back().second;
  }
};

using Json = nlohmann::basic_json<EveryMember>;

// True when arrays and objects in `text` nest deeper than `limit`. Brackets inside strings do
// not count. Any text is judged.
inline bool nestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

inline std::unexpected<std::string> wrongKind(std::string_view where, const Json& value,
                                              std::string_view wanted) {
  return std::unexpected(std::string(where) + " is " + value.type_name() + ", not " +
                         std::string(wanted));
}

inline std::expected<void, std::string> readEntry(const Json& element, std::size_t position,
                                                  std::string& oid) {
  const std::string where = "Pid element " + std::to_string(position);
  if (element.is_null()) return {};
  if (!element.is_object()) return wrongKind(where, element, "an object");
  for (const auto& [key, value] : element.items()) {
    if (!namesMember(key, "Oid")) continue;
    if (value.is_null()) {
      oid.clear();
    } else if (!value.is_string()) {
      return wrongKind(where + " Oid", value, "a string");
    } else {
      oid = value.get<std::string>();
    }
  }
  return {};
}

inline std::expected<void, std::string> readPid(const Json& pid, std::vector<std::string>& oids) {
  oids.clear();
  if (pid.is_null()) return {};
  if (!pid.is_array()) return wrongKind("Pid", pid, "an array");
  for (const Json& element : pid) {
    std::string& oid = oids.emplace_back();
    if (auto read = readEntry(element, oids.size(), oid); !read) return read;
  }
  return {};
}

// Loads `text` into `oids` (empty to start with) as the whole-document reader did.
inline std::expected<void, std::string> readConfigurationText(std::string_view text,
                                                              std::string_view source,
                                                              std::vector<std::string>& oids) {
  const std::string name(source);
  if (notifier::startsWithByteOrderMark(text)) {
    return std::unexpected(name + " starts with a byte-order mark");
  }
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(name + " is not well-formed JSON: it holds a NUL byte");
  }
  if (nestsDeeperThan(text, notifier::kMaxConfigNesting)) {
    return std::unexpected(name + " nests arrays and objects deeper than " +
                           std::to_string(notifier::kMaxConfigNesting) + " levels");
  }
  Json document;
  try {
    document = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    return std::unexpected(name +
                           " is not well-formed JSON: " + notifier::describeJsonError(error));
  }
  if (document.is_null()) return {};
  if (!document.is_object()) return wrongKind(name + ": the top level", document, "an object");
  for (const auto& [key, value] : document.items()) {
    if (!namesMember(key, "Pid")) continue;
    if (auto read = readPid(value, oids); !read) {
      return std::unexpected(name + ": " + read.error());
    }
  }
  return {};
}

}  // namespace reference
