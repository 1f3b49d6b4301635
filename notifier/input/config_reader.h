// The configuration file's reader: the JSON list of enciphered recipient identifiers, read in
// chunks and parsed as it comes, handing each identifier to a sink. Neither the file's whole text
// nor a document of it is ever held, so memory follows what the sink keeps.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace notifier {

// Arrays and objects nested deeper than this refuse the whole configuration. A recipient list
// needs three levels; the limit keeps hostile nesting from costing without bound.
inline constexpr std::size_t kMaxConfigNesting = 512;

// Where the reader puts the recipient list, in file order.
class RecipientSink {
 public:
  virtual ~RecipientSink() = default;
  // Takes the next entry's enciphered identifier as the file gives it, escapes decoded; empty
  // when the entry gives none.
  virtual void add(std::string_view oid) = 0;
  // Drops every entry taken so far.
  virtual void clear() = 0;
};

// Reads the configuration at `file` into `sink`, which the caller made empty. The document is an
// object whose "Pid" is an array of objects with a string "Oid"; keys match their field when they
// equal its name but for the case of ASCII letters, and other keys are passed over; null counts
// as absent. Where an object names a field twice, the later member in the file wins.
//
// Fails, with a reason fit for an operator, when the file cannot be read or is not a regular file
// (a directory, a FIFO, a device), when it is not one well-formed JSON value with nothing but
// white space around it (a leading byte-order mark or a NUL byte included), or when its arrays and
// objects nest deeper than kMaxConfigNesting; the sink is then left empty. Fails too at the first
// value of the wrong kind: the sink then keeps what was read before, the entry being read
// included. Entries are handed out as they are read and withdrawn (clear) when a later part of the
// file undoes them, so the sink's content is final only once this returns. Reads a well-formed
// file once; a malformed one is read a second time, to judge its fault on the whole text. Never
// prints, never throws but for a lack of memory.
std::expected<void, std::string> readConfiguration(const std::string& file, RecipientSink& sink);

// Reads a configuration that is already in memory, exactly as readConfiguration reads the content
// of a file; `source` names it in failure texts.
std::expected<void, std::string> readConfigurationText(std::string_view text,
                                                       std::string_view source,
                                                       RecipientSink& sink);

}  // namespace notifier
