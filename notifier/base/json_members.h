// Small helpers for reading JSON documents that other parties write (the configuration, the token
// cache entry, WeChat's answer): member names matched the way those parties' readers match them,
// and failure texts that never quote the document.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace notifier {

// Documents keep their members in the order written: where one name appears twice the later
// member wins, where reading stops at a fault depends on what came before it, and the request
// body's members stand in a fixed order.
using Json = nlohmann::ordered_json;

// True when `key` equals `name` but for the case of ASCII letters.
bool namesMember(std::string_view key, std::string_view name);

// True when `text` starts with a UTF-8 byte-order mark, which JSON does not allow but the JSON
// reader would silently skip.
bool startsWithByteOrderMark(std::string_view text);

// The JSON reader's text for `error` without its "last read" excerpt, which may quote the
// document (a token, in a token cache entry).
std::string describeJsonError(const nlohmann::json::exception& error);

}  // namespace notifier
