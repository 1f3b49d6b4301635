#include "notifier/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "notifier/json_members.h"
#include "notifier/unique_fd.h"

namespace notifier {
namespace {

// O_NONBLOCK: opening a FIFO must never wait for a writer, and reading one must never wait for
// data. It changes nothing for regular files.
UniqueFd openForReading(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

std::expected<std::string, std::string> readWholeFile(const std::string& path) {
  const UniqueFd fd = openForReading(path);
  if (fd.get() < 0) return std::unexpected(std::strerror(errno));
  // Only a regular file has an end that is sure to come: reading a device such as /dev/zero
  // "whole" would never finish and would take all memory on the way.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected("not a regular file");
  std::string content;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::strerror(errno));
    if (n == 0) return content;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// True when arrays and objects in `text` nest deeper than `limit`. Brackets inside strings do
// not count. Any text is judged; whether it is JSON at all is left to the reader.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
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

std::unexpected<std::string> wrongKind(std::string_view where, const Json& value,
                                       std::string_view wanted) {
  return std::unexpected(std::string(where) + " is " + value.type_name() + ", not " +
                         std::string(wanted));
}

// Reads one element of the array into `entry`, which is already in the list.
std::expected<void, std::string> readEntry(const Json& element, std::size_t position,
                                           JSONData::Entry& entry) {
  const std::string where = "Pid element " + std::to_string(position);
  if (element.is_null()) return {};
  if (!element.is_object()) return wrongKind(where, element, "an object");
  for (const auto& [key, value] : element.items()) {
    if (!namesMember(key, "Oid") || value.is_null()) continue;
    if (!value.is_string()) return wrongKind(where + " Oid", value, "a string");
    entry.Oid = value.get<std::string>();
  }
  return {};
}

std::expected<void, std::string> readPid(const Json& pid, std::vector<JSONData::Entry>& entries) {
  // A key that names the list again replaces what an earlier one gave.
  entries.clear();
  if (pid.is_null()) return {};
  if (!pid.is_array()) return wrongKind("Pid", pid, "an array");
  for (const Json& element : pid) {
    // The entry goes into the list before its element is read, so a faulty element still
    // leaves its place, with an empty Oid.
    JSONData::Entry& entry = entries.emplace_back();
    if (auto read = readEntry(element, entries.size(), entry); !read) return read;
  }
  return {};
}

}  // namespace

std::string readMessage(const std::string& path) {
  std::array<char, kMessageReadSize> b;
  const UniqueFd fd = openForReading(path);
  if (fd.get() < 0) return {};
  // One read, never repeated: whatever it delivers is the message.
  const ssize_t n = ::read(fd.get(), b.data(), b.size());
  if (n <= 0) return {};
  return std::string(b.data(), static_cast<std::size_t>(n));
}

std::expected<void, std::string> JSONData::FromJSON(const std::string& file) {
  const std::expected<std::string, std::string> content = readWholeFile(file);
  if (!content) return std::unexpected("cannot read " + file + ": " + content.error());
  return FromJSONText(*content, file);
}

std::expected<void, std::string> JSONData::FromJSONText(std::string_view text,
                                                        std::string_view source) {
  const std::string name(source);
  // The JSON reader skips a byte-order mark by itself; a configuration that starts with one is
  // not well-formed JSON and is refused as a whole.
  if (startsWithByteOrderMark(text)) {
    return std::unexpected(name + " starts with a byte-order mark");
  }
  // The JSON reader takes a NUL byte for the end of its input, which would hide whatever stands
  // behind it. JSON has no place for a raw NUL byte, in a string or out of one.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(name + " is not well-formed JSON: it holds a NUL byte");
  }
  // The reader parses without recursion, but a parsed document copies itself recursively (an
  // object that grows copies its members into new storage), so a deep one would overflow the
  // stack. Refused before parsing, nothing of it reaches the record.
  if (nestsDeeperThan(text, kMaxConfigNesting)) {
    return std::unexpected(name + " nests arrays and objects deeper than " +
                           std::to_string(kMaxConfigNesting) + " levels");
  }
  Json document;
  try {
    document = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    return std::unexpected(name + " is not well-formed JSON: " + describeJsonError(error));
  }

  if (document.is_null()) return {};
  if (!document.is_object()) {
    return wrongKind(name + ": the top level", document, "an object");
  }
  for (const auto& [key, value] : document.items()) {
    if (!namesMember(key, "Pid")) continue;
    if (auto read = readPid(value, Pid); !read) {
      return std::unexpected(name + ": " + read.error());
    }
  }
  return {};
}

}  // namespace notifier
