// The run's two input files: the message file, whose text every recipient is sent, and the
// configuration file, the JSON list of enciphered recipient identifiers. Neither is ever written.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/input/config_reader.h"

namespace notifier {

// At most this many bytes of the message file take effect.
inline constexpr std::size_t kMessageReadSize = 500;

// The message text, and why it is empty when the file gave none.
struct MessageText {
  std::string text;
  // "cannot read <path>: <reason>" or "<path> is empty"; nullopt when the text is not empty.
  std::optional<std::string> problem;
};

// Returns what one read of up to kMessageReadSize bytes from the start of the file delivers, as
// it stands: not trimmed, decoded or checked. A file that is missing, unreadable, a directory or
// empty gives an empty text, with the reason; so does a FIFO with no writer (it is never waited
// on). Never fails, never prints.
MessageText readMessageFile(const std::string& path);

// The text of readMessageFile alone.
std::string readMessage(const std::string& path);

// The configuration file's record: the recipient list, in file order, each enciphered identifier
// as its own string. For tests and the fuzz reference, which want a whole configuration at hand;
// the run and the check stream the list through a RecipientSink (see config_reader.h and
// recipients.h) and keep none of these texts.
struct JSONData {
  struct Entry {
    std::string Oid;  // the enciphered identifier; empty when the file gave none
  };
  std::vector<Entry> Pid;

  // Loads the JSON configuration at `file` into this record, which the caller made empty, as
  // readConfiguration reads it. The document is an object whose "Pid" is an array of objects with
  // a string "Oid"; keys match their field when they equal its name but for the case of ASCII
  // letters, and other keys are passed over; null counts as absent.
  //
  // Fails, with a reason fit for an operator, when the file cannot be read or is not a regular
  // file (a directory, a FIFO, a device: the record stays empty), when it is not one well-formed
  // JSON value with nothing but white space around it (a leading byte-order mark included; the
  // record stays empty), when its arrays and objects nest deeper than kMaxConfigNesting (the
  // record stays empty), or at the first value of the wrong kind. Then reading stops there and
  // the record keeps what was read before, the entry being read included, with an empty Oid.
  // Never prints, never throws.
  std::expected<void, std::string> FromJSON(const std::string& file);

  // Loads a configuration document that is already in memory, exactly as FromJSON loads the
  // content of a file; `source` names the document in failure texts.
  std::expected<void, std::string> FromJSONText(std::string_view text, std::string_view source);
};

}  // namespace notifier
