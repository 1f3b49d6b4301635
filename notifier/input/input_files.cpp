/*
 * Takes the message in a single bounded read and fills the recipient record by streaming. Both
 * loaders wrap the record's own list in a sink that lives for one call, so entries land there as
 * the reader hands them out, and a failed load keeps whatever the reader did not withdraw.
 */
#include "notifier/input/input_files.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "notifier/base/file_io.h"

namespace notifier {
namespace {

// Keeps each identifier as the record's entry.
class RecordSink final : public RecipientSink {
 public:
  explicit RecordSink(std::vector<JSONData::Entry>& entries) : entries_(entries) {}
  // Copies the text, so the view need only last for this call.
  void add(std::string_view oid) override { entries_.push_back({std::string(oid)}); }
  void clear() override { entries_.clear(); }

 private:
  std::vector<JSONData::Entry>& entries_;
};

}  // namespace

MessageText readMessageFile(const std::string& path) {
  const auto cannotRead = [&path](int error) {
    return MessageText{.text = {}, .problem = "cannot read " + path + ": " + std::strerror(error)};
  };
  std::array<char, kMessageReadSize> b;
  const UniqueFd fd = openForReading(path);
  // errno is passed by value here, before building the text can change it.
  if (fd.get() < 0) return cannotRead(errno);
  // One read, never repeated: whatever it delivers is the message.
  const ssize_t n = ::read(fd.get(), b.data(), b.size());
  if (n < 0) return cannotRead(errno);
  // A FIFO without a writer ends up here too, since its read reports end of file at once.
  if (n == 0) return MessageText{.text = {}, .problem = path + " is empty"};
  return MessageText{.text = std::string(b.data(), static_cast<std::size_t>(n)),
                     .problem = std::nullopt};
}

std::string readMessage(const std::string& path) {
  return readMessageFile(path).text;
}

std::expected<void, std::string> JSONData::FromJSON(const std::string& file) {
  RecordSink sink(Pid);
  return readConfiguration(file, sink);
}

std::expected<void, std::string> JSONData::FromJSONText(std::string_view text,
                                                        std::string_view source) {
  RecordSink sink(Pid);
  return readConfigurationText(text, source, sink);
}

}  // namespace notifier
