#include "notifier/config_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "notifier/json_members.h"
#include "notifier/unique_fd.h"

namespace notifier {
namespace {

// The configuration's bytes, one chunk after another, from the start again when asked.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Returns the next chunk, or an empty one at the end or after a read error. Only the last chunk
  // may be shorter than the others, so the first one holds the start of any file long enough.
  virtual std::string_view next() = 0;
  // Goes back to the first byte; false, with error() set, when that is impossible.
  virtual bool rewind() = 0;
  // Why reading stopped short, if it did.
  virtual const std::optional<std::string>& error() const = 0;
};

class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  std::string_view next() override { return std::exchange(pending_, std::string_view()); }
  bool rewind() override {
    pending_ = text_;
    return true;
  }
  const std::optional<std::string>& error() const override { return error_; }

 private:
  std::string_view text_;
  std::string_view pending_ = text_;
  std::optional<std::string> error_;
};

class FileSource final : public ByteSource {
 public:
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  explicit FileSource(UniqueFd fd) : fd_(std::move(fd)), buffer_(new char[kChunkBytes]) {}

  std::string_view next() override {
    std::size_t filled = 0;
    while (!error_ && !ended_ && filled < kChunkBytes) {
      const ssize_t n = ::read(fd_.get(), buffer_.get() + filled, kChunkBytes - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = std::strerror(errno);
      } else if (n == 0) {
        ended_ = true;
      } else {
        filled += static_cast<std::size_t>(n);
      }
    }
    if (error_) return {};
    return std::string_view(buffer_.get(), filled);
  }

  bool rewind() override {
    if (error_) return false;
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    ended_ = false;
    return true;
  }

  const std::optional<std::string>& error() const override { return error_; }

 private:
  UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
  bool ended_ = false;
  std::optional<std::string> error_;
};

// The bytes of a source as the JSON reader takes them, one at a time through Iterator, noting on
// the way whether a NUL byte went by: the JSON reader takes a NUL byte for the end of its input,
// which would hide whatever stands behind it.
class Input {
 public:
  explicit Input(ByteSource& source) : source_(source) {}

  // The bytes at hand: the rest of the current chunk, fetching the next one when it is used up.
  // Empty at the end of the input.
  std::string_view peek() {
    if (position_ == end_) fetch();
    return std::string_view(position_, static_cast<std::size_t>(end_ - position_));
  }
  bool sawNulByte() const { return sawNulByte_; }

  // An input iterator over the bytes; a default-made one is the end.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    explicit Iterator(Input& input) : input_(&input) {}

    const char& operator*() const { return *input_->position_; }
    Iterator& operator++() {
      ++input_->position_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.atEnd() == b.atEnd(); }

   private:
    bool atEnd() const {
      return input_ == nullptr || (input_->position_ == input_->end_ && !input_->fetch());
    }
    Input* input_ = nullptr;
  };

 private:
  // Takes the next chunk; false at the end of the input.
  bool fetch() {
    const std::string_view chunk = source_.next();
    position_ = chunk.data();
    end_ = chunk.data() + chunk.size();
    if (chunk.empty()) return false;
    if (std::memchr(chunk.data(), '\0', chunk.size()) != nullptr) sawNulByte_ = true;
    return true;
  }

  ByteSource& source_;
  const char* position_ = nullptr;
  const char* end_ = nullptr;
  bool sawNulByte_ = false;
};

enum class TextFault { kNone, kNulByte, kTooDeep };

// Reads the whole source from its first byte and tells whether it holds a NUL byte, or else nests
// arrays and objects deeper than kMaxConfigNesting. Brackets inside strings do not count. Any
// text is judged, JSON or not, so that a malformed text gets the same verdict whatever the JSON
// reader made of it.
TextFault scanForTextFaults(ByteSource& source) {
  if (!source.rewind()) return TextFault::kNone;
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  bool tooDeep = false;
  for (std::string_view chunk = source.next(); !chunk.empty(); chunk = source.next()) {
    if (chunk.find('\0') != std::string_view::npos) return TextFault::kNulByte;
    if (tooDeep) continue;  // only a NUL byte can change the verdict now
    for (const char c : chunk) {
      if (inString) {
        if (escaped) {
          escaped = false;  // the escaped character cannot end the string
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxConfigNesting) {
          tooDeep = true;
          break;
        }
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
    }
  }
  return tooDeep ? TextFault::kTooDeep : TextFault::kNone;
}

// The kinds of JSON value, named as the JSON library names them.
enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

std::string wrongKind(std::string_view where, Kind kind, std::string_view wanted) {
  std::string text(where);
  text.append(" is ").append(kindName(kind)).append(", not ").append(wanted);
  return text;
}

// What a successful parse of the whole text makes of it.
struct Outcome {
  // The wrong-kind failure, if any, without the configuration's name.
  std::optional<std::string> failure;
  // Which "Pid" member (counted from 1 in file order) the recipient list comes from; 0 for none.
  std::size_t pidMember = 0;
};

// Follows the parser's events and hands the recipient list to the sink.
//
// Where an object repeats a key, the later value replaces the earlier one but keeps the earlier
// one's place among the members, and members are then read in that order: for keys that name a
// field in different letter cases ("Pid" and "pid"), which one counts depends on it. So every
// "Pid"-like key of the top level is followed (at most eight spellings; the later occurrence of a
// spelling resets it), and which occurrence gives the list is known only at the end. The entries
// of each "Pid" member go to the sink as they come (a new member clears it first), which is right
// whenever the list comes from the last "Pid" member of the file, as in any file that names it
// once; otherwise a second pass takes only the member that counts (collectOnly).
class RecipientEvents final : public nlohmann::json_sax<Json> {
 public:
  RecipientEvents(RecipientSink& sink, std::size_t collectOnly)
      : sink_(sink), collectOnly_(collectOnly) {}

  bool null() override { return value(Kind::kNull, nullptr); }
  bool boolean(bool) override { return value(Kind::kBoolean, nullptr); }
  bool number_integer(number_integer_t) override { return value(Kind::kNumber, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::kNumber, nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return value(Kind::kNumber, nullptr);
  }
  bool string(string_t& text) override { return value(Kind::kString, &text); }
  bool binary(binary_t&) override { return false; }  // never in JSON text

  bool start_object(std::size_t) override { return open(Kind::kObject); }
  bool start_array(std::size_t) override { return open(Kind::kArray); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1) {
      memberKey_ = name;
      memberIsPid_ = namesMember(name, "Pid");
    } else if (depth_ == 3 && elementOpen_) {
      currentOid_ = namesMember(name, "Oid") ? &spelling(oidKeys_, oidKeyCount_, name) : nullptr;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::json::exception& error) override {
    syntaxError_ = describeJsonError(error);
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& syntaxError() const { return syntaxError_; }
  // The number of "Pid" members read.
  std::size_t pidMembers() const { return pidMembers_; }

  // What the text gives, once the parser has accepted the whole of it.
  Outcome outcome() const {
    if (topLevelFailure_) return {topLevelFailure_, 0};
    if (pidKeyCount_ == 0) return {};
    // The members are read in order, each replacing the list; the first faulty one stops there.
    for (std::size_t i = 0; i < pidKeyCount_; ++i) {
      if (pidKeys_[i].failure) return {pidKeys_[i].failure, pidKeys_[i].member};
    }
    return {std::nullopt, pidKeys_[pidKeyCount_ - 1].member};
  }

 private:
  // One spelling of a field's key in an object, and what its latest occurrence gave.
  struct Spelling {
    std::string key;
    std::size_t member = 0;              // for "Pid": which member of the file it was
    std::optional<std::string> failure;  // for "Pid": the first wrong-kind value in it
    Kind kind = Kind::kNull;             // for "Oid": the value's kind
    std::string text;                    // for "Oid": the value, when a string
  };
  // Three letters have eight spellings that differ only in letter case.
  using Spellings = std::array<Spelling, 8>;

  // The entry for `key` among the first `count` spellings, added at the end when it is new.
  static Spelling& spelling(Spellings& spellings, std::size_t& count, const std::string& key) {
    for (std::size_t i = 0; i < count; ++i) {
      if (spellings[i].key == key) return spellings[i];
    }
    Spelling& added = spellings[count++];
    added.key = key;
    return added;
  }

  bool open(Kind kind) {
    if (depth_ == kMaxConfigNesting) {
      tooDeep_ = true;
      return false;
    }
    value(kind, nullptr);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 2 && elementOpen_) finishElement();
    if (depth_ == 1) pidArrayOpen_ = false;
    return true;
  }

  // A value at the current depth: a scalar, or an array or object about to open.
  bool value(Kind kind, std::string* text) {
    switch (depth_) {
      case 0:
        if (kind == Kind::kObject) {
          topIsObject_ = true;
        } else if (kind != Kind::kNull) {
          topLevelFailure_ = wrongKind("the top level", kind, "an object");
        }
        break;
      case 1:
        if (topIsObject_ && memberIsPid_) startPidMember(kind);
        break;
      case 2:
        if (pidArrayOpen_ && !currentPid_->failure) startElement(kind);
        break;
      case 3:
        if (elementOpen_ && currentOid_ != nullptr) {
          currentOid_->kind = kind;
          if (text != nullptr) currentOid_->text.assign(*text);
        }
        break;
      default:
        break;
    }
    return true;
  }

  void startPidMember(Kind kind) {
    ++pidMembers_;
    currentPid_ = &spelling(pidKeys_, pidKeyCount_, memberKey_);
    currentPid_->member = pidMembers_;
    currentPid_->failure.reset();
    collecting_ = collectOnly_ == 0 || collectOnly_ == pidMembers_;
    if (collecting_) sink_.clear();
    elements_ = 0;
    if (kind == Kind::kArray) {
      pidArrayOpen_ = true;
    } else if (kind != Kind::kNull) {
      currentPid_->failure = wrongKind("Pid", kind, "an array");
    }
  }

  void startElement(Kind kind) {
    ++elements_;
    if (kind == Kind::kObject) {
      elementOpen_ = true;
      oidKeyCount_ = 0;
      currentOid_ = nullptr;
      return;
    }
    // The entry keeps its place, with no identifier, even when the element is faulty.
    if (collecting_) sink_.add({});
    if (kind != Kind::kNull) currentPid_->failure = wrongKind(elementName(), kind, "an object");
  }

  // The element's "Oid"-like keys are read in order: null passes, a string sets the identifier,
  // any other kind stops there with what was set before.
  void finishElement() {
    elementOpen_ = false;
    std::string_view oid;
    for (std::size_t i = 0; i < oidKeyCount_; ++i) {
      const Spelling& field = oidKeys_[i];
      if (field.kind == Kind::kNull) continue;
      if (field.kind != Kind::kString) {
        currentPid_->failure = wrongKind(elementName() + " Oid", field.kind, "a string");
        break;
      }
      oid = field.text;
    }
    if (collecting_) sink_.add(oid);
  }

  std::string elementName() const { return "Pid element " + std::to_string(elements_); }

  RecipientSink& sink_;
  const std::size_t collectOnly_;  // 0: every "Pid" member as it comes

  std::size_t depth_ = 0;  // arrays and objects open
  bool tooDeep_ = false;
  std::string syntaxError_;
  bool topIsObject_ = false;
  std::optional<std::string> topLevelFailure_;

  // The member of the top-level object being read.
  std::string memberKey_;
  bool memberIsPid_ = false;

  Spellings pidKeys_;
  std::size_t pidKeyCount_ = 0;
  std::size_t pidMembers_ = 0;
  Spelling* currentPid_ = nullptr;
  bool collecting_ = false;
  bool pidArrayOpen_ = false;  // the array at depth 2 is the current "Pid" member's value
  std::size_t elements_ = 0;   // of that array, so far

  bool elementOpen_ = false;  // the object at depth 3 is an element of that array
  Spellings oidKeys_;
  std::size_t oidKeyCount_ = 0;
  Spelling* currentOid_ = nullptr;
};

std::unexpected<std::string> cannotRead(std::string_view source, const std::string& reason) {
  return std::unexpected("cannot read " + std::string(source) + ": " + reason);
}

// One pass of the JSON reader over the whole source: the sink gets the entries of the "Pid"
// member `collectOnly` (0: of each "Pid" member as it comes).
struct Pass {
  bool parsed = false;  // the parser accepted everything up to the end, or up to a NUL byte
  bool sawNulByte = false;
  std::string syntaxError;
  Outcome outcome;
  std::size_t pidMembers = 0;
};

Pass parsePass(Input& input, RecipientSink& sink, std::size_t collectOnly) {
  RecipientEvents events(sink, collectOnly);
  Pass pass;
  pass.parsed = Json::sax_parse(Input::Iterator(input), Input::Iterator(), &events,
                                nlohmann::json::input_format_t::json, /*strict=*/true);
  pass.sawNulByte = input.sawNulByte();
  pass.syntaxError = events.syntaxError();
  if (pass.parsed) pass.outcome = events.outcome();
  pass.pidMembers = events.pidMembers();
  return pass;
}

// Reads `source` into `sink`, which is empty.
std::expected<void, std::string> readFrom(ByteSource& source, std::string_view name,
                                          RecipientSink& sink) {
  const std::string prefix(name);

  // The JSON reader skips a byte-order mark by itself; a configuration that starts with one is
  // not well-formed JSON and is refused as a whole. The first chunk holds the first three bytes.
  Input input(source);
  if (startsWithByteOrderMark(input.peek())) {
    // Read to the end all the same: a file that cannot be read is reported as such first.
    scanForTextFaults(source);
    if (source.error()) return cannotRead(name, *source.error());
    return std::unexpected(prefix + " starts with a byte-order mark");
  }

  Pass pass = parsePass(input, sink, 0);
  if (source.error()) {
    sink.clear();
    return cannotRead(name, *source.error());
  }
  if (!pass.parsed || pass.sawNulByte) {
    // Nothing of a malformed text reaches the sink. What is wrong with it is judged on the whole
    // text: a NUL byte anywhere first, then nesting too deep anywhere, then the parser's verdict.
    sink.clear();
    const TextFault fault = scanForTextFaults(source);
    if (source.error()) return cannotRead(name, *source.error());
    if (fault == TextFault::kNulByte) {
      return std::unexpected(prefix + " is not well-formed JSON: it holds a NUL byte");
    }
    if (fault == TextFault::kTooDeep || pass.syntaxError.empty()) {
      return std::unexpected(prefix + " nests arrays and objects deeper than " +
                             std::to_string(kMaxConfigNesting) + " levels");
    }
    return std::unexpected(prefix + " is not well-formed JSON: " + pass.syntaxError);
  }

  if (pass.outcome.pidMember != pass.pidMembers) {
    // The list comes from an earlier "Pid" member than the last: read again, taking only that one.
    const std::size_t member = pass.outcome.pidMember;
    sink.clear();
    if (!source.rewind()) return cannotRead(name, *source.error());
    Input again(source);
    pass = parsePass(again, sink, member);
    if (source.error() || !pass.parsed || pass.sawNulByte) {
      // Only a file that changed under the reader gets here.
      sink.clear();
      return cannotRead(name, source.error().value_or("it changed while it was read"));
    }
  }
  if (pass.outcome.failure) return std::unexpected(prefix + ": " + *pass.outcome.failure);
  return {};
}

}  // namespace

std::expected<void, std::string> readConfiguration(const std::string& file, RecipientSink& sink) {
  sink.clear();
  // O_NONBLOCK: opening a FIFO must never wait for a writer. It changes nothing for regular files.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return cannotRead(file, std::strerror(errno));
  // Only a regular file has an end that is sure to come (a device such as /dev/zero has none),
  // and can be read a second time.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return cannotRead(file, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return cannotRead(file, "not a regular file");
  FileSource source(std::move(fd));
  return readFrom(source, file, sink);
}

std::expected<void, std::string> readConfigurationText(std::string_view text,
                                                       std::string_view source,
                                                       RecipientSink& sink) {
  sink.clear();
  TextSource bytes(text);
  return readFrom(bytes, source, sink);
}

}  // namespace notifier
