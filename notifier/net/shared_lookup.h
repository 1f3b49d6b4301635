// One name lookup for many connections. libcurl looks a host name up afresh for every new
// connection it makes while its cache holds no answer, each lookup on a thread of its own with a
// pair of descriptors: when many connections start at once, as many lookups of the same name run
// side by side, and their descriptors are missing from the budget the connections were given.
// Here the name is looked up once (net/name_lookup.h: at most one lookup under way, again only
// after every address failed), and its answer is handed to libcurl as a resolve rule
// (CURLOPT_RESOLVE, HOST:PORT:ADDRESS[,ADDRESS]) that every handle carries, so that libcurl looks
// nothing up itself.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "notifier/net/host_and_port.h"
#include "notifier/net/name_lookup.h"

namespace notifier {

class SharedLookup {
 public:
  // libcurl keeps a rule's list without copying it until the transfer that carries it ends: each
  // holder keeps its own reference.
  using Rule = std::shared_ptr<curl_slist>;

  // The lookup of `server`'s name; nullptr when `server` is named by an address, which libcurl
  // needs no lookup for.
  static std::unique_ptr<SharedLookup> forServer(const HostAndPort& server);

  // The rule for the name's answer, to set (CURLOPT_RESOLVE) on every handle before it starts.
  // Never waits: nullopt while the lookup, started by this call when no answer is known, is under
  // way; a failure, "cannot look up <host>: <reason>", when it failed (the next call starts
  // another). Never prints.
  std::optional<std::expected<Rule, std::string>> rule();

  // Which answer the rule of the last rule() call came from: it changes each time the name is
  // to be looked up again.
  std::uint64_t answerNumber() const { return answerNumber_; }

  // Notes that no address of answer `answer` (an answerNumber()) could be reached: the next
  // rule() looks the name up again. Passed over when the name is already to be looked up again
  // since that answer, so that the connections that failed together on one answer ask for one
  // lookup between them.
  void markFailed(std::uint64_t answer) {
    if (answer != answerNumber_) return;
    addresses_.markFailed();
    ++answerNumber_;
  }

  // The rule's text, "host:port:127.0.0.1,[::1]"; empty before the first answer. For tests.
  const std::string& ruleText() const { return ruleText_; }

 private:
  explicit SharedLookup(const HostAndPort& server) : addresses_(server) {}

  ServerAddresses addresses_;
  std::uint64_t answerNumber_ = 0;
  Rule rule_;
  std::string ruleText_;
};

}  // namespace notifier
