#include "notifier/input/config_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "notifier/base/file_io.h"
#include "notifier/base/json_members.h"
#include "notifier/base/unique_fd.h"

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
// which would hide whatever stands behind it. Chunks are fetched only when the bytes at hand are
// used up, by peek or by stepping the iterator; comparing iterators reads nothing.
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
    explicit Iterator(Input& input) : input_(&input) { input.peek(); }

    const char& operator*() const { return *input_->position_; }
    Iterator& operator++() {
      if (++input_->position_ == input_->end_) input_->fetch();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.ended() == b.ended(); }

   private:
    bool ended() const { return input_ == nullptr || input_->position_ == input_->end_; }
    Input* input_ = nullptr;
  };

 private:
  // Takes the next chunk; the bytes at hand are empty at the end of the input.
  void fetch() {
    const std::string_view chunk = source_.next();
    position_ = chunk.data();
    end_ = chunk.data() + chunk.size();
    // An empty chunk may have no storage at all.
    if (!chunk.empty() && std::memchr(chunk.data(), '\0', chunk.size()) != nullptr) {
      sawNulByte_ = true;
    }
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

// The depths at which the parts of a recipient list stand: the document's value, the members of
// the top-level object, the elements of the "Pid" array and the members of one element. Values
// deeper than these belong to members that name no field, and are passed over.
enum Depth : std::size_t {
  kDocumentDepth = 0,
  kTopMemberDepth = 1,
  kElementDepth = 2,
  kElementMemberDepth = 3,
};

// Follows the parser's events and hands the recipient list to the sink, in one pass, as a state
// machine over what is being read. Members are taken in file order, so where an object names a
// field twice (in any letter case), the later member wins: a later "Pid" replaces the list, a
// later "Oid" the identifier, null counting as absent. The first value of the wrong kind stops the
// taking; the parser goes on only to judge the rest of the text.
class RecipientEvents final : public nlohmann::json_sax<Json> {
 public:
  explicit RecipientEvents(RecipientSink& sink) : sink_(sink) {}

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
    if (depth_ == kTopMemberDepth && (state_ == State::kTopObject || state_ == State::kPid)) {
      state_ = namesMember(name, "Pid") ? State::kPid : State::kTopObject;
    } else if (depth_ == kElementMemberDepth &&
               (state_ == State::kElement || state_ == State::kOid)) {
      state_ = namesMember(name, "Oid") ? State::kOid : State::kElement;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::json::exception& error) override {
    syntaxError_ = describeJsonError(error);
    return false;
  }

  const std::string& syntaxError() const { return syntaxError_; }
  // The first value of the wrong kind, once the parser has accepted the whole text.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // What the values met at the state's own depth are; values deeper down are passed over.
  enum class State {
    kDocument,   // depth 0: the document's value, to be an object (or null)
    kTopObject,  // depth 1: a member of the top-level object that names no field
    kPid,        // depth 1: a member that names "Pid": its value is the list
    kList,       // depth 2: the elements of the list, each an entry
    kElement,    // depth 3: a member of an element that names no field
    kOid,        // depth 3: a member that names "Oid": its value is the entry's identifier
    kDone,       // nothing more is taken: the document is null, or a value was of the wrong kind
  };

  bool open(Kind kind) {
    // Refused here as well as by the scan of the text, so that the parse stops at once.
    if (depth_ == kMaxConfigNesting) return false;
    value(kind, nullptr);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == kElementDepth && (state_ == State::kElement || state_ == State::kOid)) {
      finishElement();
      state_ = State::kList;
    } else if (depth_ == kTopMemberDepth && state_ == State::kList) {
      state_ = State::kTopObject;
    }
    return true;
  }

  // A value at the current depth: a scalar, or an array or object about to open.
  bool value(Kind kind, const std::string* text) {
    switch (state_) {
      case State::kDocument:
        if (kind == Kind::kObject) {
          state_ = State::kTopObject;
        } else if (kind == Kind::kNull) {
          state_ = State::kDone;
        } else {
          stop(wrongKind("the top level", kind, "an object"));
        }
        break;
      case State::kPid:
        if (depth_ == kTopMemberDepth) startList(kind);
        break;
      case State::kList:
        if (depth_ == kElementDepth) startElement(kind);
        break;
      case State::kOid:
        if (depth_ == kElementMemberDepth) takeOid(kind, text);
        break;
      case State::kTopObject:
      case State::kElement:
      case State::kDone:
        break;
    }
    return true;
  }

  // A "Pid" member's value: it replaces whatever list an earlier one gave.
  void startList(Kind kind) {
    sink_.clear();
    elements_ = 0;
    if (kind == Kind::kArray) {
      state_ = State::kList;
    } else if (kind == Kind::kNull) {
      state_ = State::kTopObject;
    } else {
      stop(wrongKind("Pid", kind, "an array"));
    }
  }

  void startElement(Kind kind) {
    ++elements_;
    if (kind == Kind::kObject) {
      state_ = State::kElement;
      oid_.clear();
      return;
    }
    // The entry keeps its place, with no identifier, even when the element is faulty.
    sink_.add({});
    if (kind != Kind::kNull) stop(wrongKind(elementName(), kind, "an object"));
  }

  void takeOid(Kind kind, const std::string* text) {
    if (kind == Kind::kString) {
      oid_.assign(*text);
    } else if (kind == Kind::kNull) {
      oid_.clear();
    } else {
      // The entry keeps its place, and the identifier an earlier member gave it.
      finishElement();
      stop(wrongKind(elementName() + " Oid", kind, "a string"));
    }
  }

  void finishElement() { sink_.add(oid_); }

  void stop(std::string failure) {
    failure_ = std::move(failure);
    state_ = State::kDone;
  }

  std::string elementName() const { return "Pid element " + std::to_string(elements_); }

  RecipientSink& sink_;
  State state_ = State::kDocument;
  std::size_t depth_ = kDocumentDepth;  // arrays and objects open
  std::string syntaxError_;
  std::optional<std::string> failure_;
  std::size_t elements_ = 0;  // of the list being read, so far
  std::string oid_;           // what the element's "Oid" members gave so far
};

std::unexpected<std::string> cannotRead(std::string_view source, const std::string& reason) {
  return std::unexpected("cannot read " + std::string(source) + ": " + reason);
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

  RecipientEvents events(sink);
  const bool parsed = Json::sax_parse(Input::Iterator(input), Input::Iterator(), &events,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (source.error()) {
    sink.clear();
    return cannotRead(name, *source.error());
  }
  if (!parsed || input.sawNulByte()) {
    // Nothing of a malformed text reaches the sink. What is wrong with it is judged on the whole
    // text: a NUL byte anywhere first, then nesting too deep anywhere, then the parser's verdict.
    sink.clear();
    const TextFault fault = scanForTextFaults(source);
    if (source.error()) return cannotRead(name, *source.error());
    if (fault == TextFault::kNulByte) {
      return std::unexpected(prefix + " is not well-formed JSON: it holds a NUL byte");
    }
    if (fault == TextFault::kTooDeep || events.syntaxError().empty()) {
      return std::unexpected(prefix + " nests arrays and objects deeper than " +
                             std::to_string(kMaxConfigNesting) + " levels");
    }
    return std::unexpected(prefix + " is not well-formed JSON: " + events.syntaxError());
  }
  if (events.failure()) return std::unexpected(prefix + ": " + *events.failure());
  return {};
}
}  // namespace

std::expected<void, std::string> readConfiguration(const std::string& file, RecipientSink& sink) {
  sink.clear();
  UniqueFd fd = openForReading(file);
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
