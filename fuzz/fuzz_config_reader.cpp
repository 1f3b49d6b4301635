// Fuzzes the configuration reader with arbitrary file content. Beyond never crashing, hanging,
// leaking or throwing, the reader keeps its contract:
// - it gives exactly what the whole-document reader it replaced gives (config_reference.h): the
//   same success or failure, the same failure text and the same entries;
// - a text that is not one well-formed JSON value fails and leaves the record empty;
// - a successful load is of a well-formed text, and a failure always says why;
// - loading the same text twice gives the same record.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config_reference.h"
#include "fuzz_check.h"
#include "notifier/input/input_files.h"

namespace {

std::vector<std::string> oids(const notifier::JSONData& data) {
  std::vector<std::string> result;
  for (const notifier::JSONData::Entry& entry : data.Pid) result.push_back(entry.Oid);
  return result;
}

// Well-formed as the configuration file must be: one JSON value, only white space around it, no
// byte-order mark in front. Judged by the JSON reader's own validator, which builds no document.
bool wellFormed(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return false;
  return nlohmann::json::accept(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  notifier::JSONData record;
  const auto loaded = record.FromJSONText(text, "fuzz input");
  fuzz::require(loaded.has_value() || !loaded.error().empty(), "a failure says why");

  std::vector<std::string> expected;
  const auto reference = reference::readConfigurationText(text, "fuzz input", expected);
  fuzz::require(loaded.has_value() == reference.has_value(),
                "success and failure as the whole-document reader");
  fuzz::require(loaded.has_value() || loaded.error() == reference.error(),
                "the failure text of the whole-document reader");
  fuzz::require(oids(record) == expected, "the entries of the whole-document reader");

  if (!wellFormed(text)) {
    fuzz::require(!loaded.has_value(), "a text that is not well-formed JSON fails");
    fuzz::require(record.Pid.empty(),
                  "a text that is not well-formed JSON leaves the record empty");
  }

  notifier::JSONData again;
  const auto loadedAgain = again.FromJSONText(text, "fuzz input");
  fuzz::require(loadedAgain.has_value() == loaded.has_value() && oids(record) == oids(again),
                "loading is deterministic");
  return 0;
}
