#include "notifier/check/deployment_check.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <unordered_set>

#include "notifier/base/ascii.h"
#include "notifier/base/descriptor_limit.h"
#include "notifier/base/secret_memory.h"
#include "notifier/base/unique_fd.h"
#include "notifier/base/utf8.h"
#include "notifier/base/writable_directory.h"
#include "notifier/check/quota_line.h"
#include "notifier/delivery/wechat_https_transport.h"
#include "notifier/delivery/wechat_quota.h"
#include "notifier/exit_status.h"
#include "notifier/input/config_reader.h"
#include "notifier/input/input_files.h"
#include "notifier/input/recipients.h"
#include "notifier/journal/directory_lock.h"
#include "notifier/journal/journal_advice.h"
#include "notifier/journal/journal_choice.h"
#include "notifier/journal/journal_reader.h"
#include "notifier/journal/journal_survey.h"
#include "notifier/journal/unfinished_elsewhere.h"
#include "notifier/net/curl_support.h"
#include "notifier/net/tcp_connect.h"
#include "notifier/output.h"
#include "notifier/settings.h"
#include "notifier/status/status_check.h"
#include "notifier/token_cache/token_cache.h"

namespace notifier {
namespace {

CheckResult ok(std::string detail = {}) {
  return checkPassed(std::move(detail));
}
CheckResult failed(std::string detail) {
  return checkFailed(std::move(detail));
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string positionsText(const PlaceList& places) {
  return (places.count() == 1 ? "position " : "positions ") + places.text();
}

// A line that could not be written fails the check as surely as a fault would. Texts from peers
// (an entry's errmsg) are escaped, so that none can break the line or forge another.
void report(std::string_view what, const CheckResult& result, bool& allOk) {
  std::string line(what);
  line += result.ok ? ": ok" : ": FAILED";
  if (!result.detail.empty()) line += ": " + escapeControlCharacters(result.detail);
  const bool printed = printLine(line);
  allOk = allOk && result.ok && printed;
}

// The run's recipient list, and beside it what the check wants to know of each entry as it comes:
// a digest of its identifier to find repeats, and whether it deciphered to something shaped like
// an OpenID. No identifier is kept beyond the run's own compact list.
class CheckedRecipients final : public RecipientSink {
 public:
  CheckedRecipients(const util::IdentifierCipher& cipher, RunIdentity* identity)
      : recipients_(cipher), identity_(identity) {}

  void add(std::string_view oid) override {
    recipients_.add(oid);
    if (identity_ != nullptr) identity_->addIdentifier(oid);
    if (oid.empty()) return;  // counted apart, as empty
    // Identifiers name the same recipient whatever the case of their hexadecimal letters.
    const std::uint64_t digest = std::hash<std::string>{}(toLowerAscii(oid));
    if (!seen_.insert(digest).second) repeated_.insert(digest);
    const util::IdentifierList& deciphered = recipients_.deciphered();
    if (util::isWellFormedIdentifier(oid) && deciphered.size() == recipients_.size()) {
      ++judged_;
      if (!isShapedLikeOpenId(deciphered[deciphered.size() - 1])) ++shapeless_;
    }
  }
  void clear() override {
    recipients_.clear();
    if (identity_ != nullptr) identity_->clearIdentifiers();
    seen_.clear();
    repeated_.clear();
    judged_ = 0;
    shapeless_ = 0;
  }

  const DecipheredRecipients& recipients() const { return recipients_; }
  std::size_t repeated() const { return repeated_.size(); }
  std::size_t judged() const { return judged_; }
  std::size_t shapeless() const { return shapeless_; }

 private:
  DecipheredRecipients recipients_;
  RunIdentity* identity_;
  std::unordered_set<std::uint64_t> seen_;
  std::unordered_set<std::uint64_t> repeated_;
  std::size_t judged_ = 0;
  std::size_t shapeless_ = 0;
};

// How a run would pace its sends, which an operator tunes against WeChat's quotas.
std::string deliveryPace(const Settings& settings) {
  std::string pace = settings.concurrency == 1
                         ? std::string("1 send at a time")
                         : std::to_string(settings.concurrency).append(" sends at once");
  pace.append(" (NOTIFIER_CONCURRENCY), ");
  if (settings.rate) {
    pace.append("at most ").append(std::to_string(*settings.rate)).append(" started a second");
  } else {
    pace.append("no rate limit");
  }
  return pace.append(" (NOTIFIER_RATE)");
}

CheckResult checkTokenCache(const Settings& settings, const TokenSource::Token& token) {
  if (token) {
    return ok(settings.tokenCacheServer.authority() + " holds a token under " + settings.appID);
  }
  // The entry's own errmsg comes alone; it needs saying where it is from.
  if (token.error().cause == kTokenWriterReportsAnError) {
    return failed("token cache " + settings.tokenCacheServer.authority() +
                  ": the entry reports an error: " + token.error().text);
  }
  // A plain token, or a form of the keeper's own: the check says what a run reads.
  if (token.error().cause == kTokenEntryMalformed) {
    return failed(token.error().text +
                  "; a run reads the entry as {\"value\": \"<access token>\", \"errmsg\": \"\"}");
  }
  return failed(token.error().text);
}

// With WeChat named by a host name, which of its addresses answered: a post moves on from one
// that does not, after its share of the connect limit.
CheckResult checkWechat(const Settings& settings) {
  const auto reached =
      checkWechatConnection(settings.wechatAPIBase, httpsRouteFrom(processEnvironment));
  if (!reached) return failed("WeChat " + settings.wechatAPIBase + ": " + reached.error());
  std::string line = "TLS connection to " + settings.wechatAPIBase;
  for (std::size_t i = 0; i < reached->answered.size(); ++i) {
    line += (i == 0 ? " at " : ", ") + reached->answered[i];
  }
  line += ", certificate verified";
  for (const WechatReach::Unanswered& address : reached->unanswered) {
    line += "; none at " + address.address + ": " + address.text;
  }
  return ok(std::move(line));
}

// The quota interface is asked with the token read, so its answer also says whether WeChat takes
// the token (check/quota_line.h).
CheckResult checkQuota(const Settings& settings, const TokenSource::Token& token,
                       std::size_t recipients) {
  if (!token) return failed("not asked: no access token (see the token cache line)");
  const std::expected<QuotaAnswer, std::string> answer =
      queryMessageQuota(settings.wechatAPIBase, httpsRouteFrom(processEnvironment), *token);
  if (!answer) return failed("WeChat " + settings.wechatAPIBase + ": " + answer.error());
  return quotaLine(*answer, recipients);
}

CheckResult checkOperatorServer(const Settings& settings) {
  const std::expected<UniqueFd, std::string> connected =
      connectTcp(settings.statusServer, timeout, timeout);
  if (!connected) return failed(settings.statusServer.authority() + ": " + connected.error());
  // The check asks no status URL; the run's check follows redirects, wherever they lead.
  return ok("TCP connection to " + settings.statusServer.authority() +
            "; a run's status check follows redirects (301, 302, 303, 307) to any host, " +
            std::to_string(kMaxStatusRequests) + " requests at most, and says where it ended");
}

// What the journals hold for this message and list, told as what a plain run would do with them:
// start a new journal, or refuse for an unfinished one (which fails the line, as the run would),
// and what would reach those left.
std::string journalStanding(const JournalSurvey& survey, const JournalChoice& choice) {
  if (!survey.thisRun) return "none yet for this message and list; a run starts one";
  const JournalCounts counts = survey.thisRun->counts();
  std::string text = "the newest for this message and list (" + survey.journals.back().path +
                     "): " + std::to_string(counts.delivered) + " delivered, " +
                     std::to_string(counts.failed) + " failed";
  if (const std::size_t unknown = counts.unknown + counts.failedUncertain; unknown > 0) {
    text += ", " + std::to_string(unknown) + " whose outcome is unknown";
  }
  text += ", " + std::to_string(counts.notStarted) + " not started; " + adviceFor(counts);
  if (choice.action == JournalChoice::Action::kUnfinished) {
    return text + "; a plain run refuses until then, or notifier --fresh starts anew";
  }
  return text + "; a plain run starts a new journal";
}

CheckResult checkJournal(const Settings& settings, const ConfigurationFindings& configuration) {
  if (!settings.journalDirectory) return ok("none kept (NOTIFIER_JOURNAL_DIR is not set)");
  const std::string& directory = *settings.journalDirectory;
  // In the run's words: a run would refuse to start on it.
  if (const auto usable = checkJournalDirectorySetting(directory); !usable) {
    return failed(usable.error());
  }
  // Looked at, never written: a check run by another user than the service's (root by hand)
  // must leave nothing there that the service could not open.
  const std::expected<JournalDirectory, std::string> opened = JournalDirectory::open(directory);
  if (!opened) return failed(opened.error());
  if (const auto free = DirectoryLock::probe(*opened); !free) return failed(free.error().text);
  std::string detail = directory + " is writable and no run holds it";
  if (!configuration.identity) return ok(detail);
  const std::expected<JournalSurvey, JournalFailure> survey =
      surveyJournals(*opened, *configuration.identity, configuration.recipients);
  if (!survey) return failed(survey.error().text);
  const JournalChoice choice = chooseJournal(survey->summaries, JournalRequest::kSend);
  for (const std::size_t passed : choice.passedOver) {
    detail += "; " + survey->faults[passed] + ", passed over";
  }
  if (choice.action == JournalChoice::Action::kDamaged) {
    return failed(detail + "; " + survey->faults[*choice.journal]);
  }
  detail += "; " + journalStanding(*survey, choice);
  // Said, not failed: a new notice may well follow one left unfinished on purpose.
  if (const std::optional<std::string> elsewhere = unfinishedElsewhereText(*opened, *survey)) {
    detail += "; WARNING: " + *elsewhere;
  }
  if (choice.action == JournalChoice::Action::kUnfinished) return failed(detail);
  return ok(detail);
}

// A run writes the metrics file at its end and sends all the same when it cannot; the check says
// beforehand what the run would only say afterwards.
CheckResult checkMetrics(const Settings& settings) {
  if (!settings.metricsFile) return ok("none written (NOTIFIER_METRICS_FILE is not set)");
  const std::string directory = metricsDirectory(*settings.metricsFile);
  if (const auto usable = checkWritableDirectory(directory); !usable) {
    return failed("NOTIFIER_METRICS_FILE must be in a writable directory: " + usable.error() +
                  "; a run sends all the same and says at its end that the figures were not "
                  "written");
  }
  if (const std::optional<std::string> kind = nonRegularFileKind(*settings.metricsFile)) {
    return failed("NOTIFIER_METRICS_FILE must name a regular file: " + *settings.metricsFile +
                  " is " + *kind + ", which a run would refuse to replace");
  }
  return ok(*settings.metricsFile + " can be written (its directory takes a new file)");
}

// The settings line: how a run would pace its sends, and whether as many sends at once fit the
// descriptors this process may open, by the rule the run refuses on.
CheckResult checkSettings(const Settings& settings) {
  if (const std::optional<std::string> shortfall =
          concurrencyShortfall(settings.concurrency, raiseDescriptorLimit())) {
    return failed(deliveryPace(settings) + "; " + *shortfall + ": a run would refuse to start");
  }
  return ok(deliveryPace(settings));
}

// `message` is what readMessageFile gave for `path`: the check reads the file once, for this line
// and for the run's identity alike.
CheckResult checkMessage(const std::string& path, const MessageText& message) {
  if (message.problem) {
    return failed(*message.problem + ": every recipient would get an empty message");
  }
  const std::string& p = message.text;
  struct stat status {};
  const bool longer = ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                      static_cast<std::size_t>(status.st_size) > kMessageReadSize;
  std::string detail = plural(p.size(), "byte", "bytes") + " would be sent";
  if (longer) {
    detail += " (the file has " + std::to_string(status.st_size) + "; the rest is never sent)";
  }
  if (replaceInvalidUtf8(p) != p) {
    return failed(detail + ", not well-formed UTF-8: each bad byte would arrive as U+FFFD");
  }
  return ok(detail + ", well-formed UTF-8");
}

}  // namespace

CheckResult checkMessageFile(const std::string& path) {
  return checkMessage(path, readMessageFile(path));
}

ConfigurationFindings checkConfiguration(const std::string& path,
                                         const util::IdentifierCipher& cipher,
                                         RunIdentity* identity) {
  CheckedRecipients checked(cipher, identity);
  if (const auto loaded = readConfiguration(path, checked); !loaded) {
    return {.line = failed("not loaded: " + loaded.error())};
  }
  const DecipheredRecipients& recipients = checked.recipients();
  const std::size_t n = recipients.size();
  ConfigurationFindings findings{
      .line = {}, .judged = checked.judged(), .shapeless = checked.shapeless(), .recipients = n};
  if (identity != nullptr) {
    if (const auto digest = identity->hex()) findings.identity = *digest;
  }
  if (n == 0) return {.line = failed(path + " lists no recipients")};

  std::string detail = plural(n, "recipient", "recipients");
  if (const std::size_t repeated = checked.repeated(); repeated > 0) {
    detail += ", " + std::to_string(repeated) +
              (repeated == 1 ? " is listed more than once" : " are listed more than once");
  }
  std::string faults;
  if (const PlaceList& malformed = recipients.malformedPlaces(); !malformed.empty()) {
    faults += "; not hexadecimal text of even length, so deciphered to NUL bytes: " +
              positionsText(malformed);
  }
  if (const PlaceList& empty = recipients.emptyPlaces(); !empty.empty()) {
    faults += "; empty, so posted to an empty recipient: " + positionsText(empty);
  }
  ConfigurationFindings result = findings;
  result.line = faults.empty() ? ok(detail) : failed(detail + faults);
  return result;
}

CheckResult checkIdentifierKey(std::string_view keyText, const ConfigurationFindings& findings) {
  std::string detail;
  switch (keyText.size()) {
    case 16:
      detail = "16 bytes (AES-128)";
      break;
    case 24:
      detail = "24 bytes (AES-192)";
      break;
    case 32:
      detail = "32 bytes (AES-256)";
      break;
    default:
      return failed(std::to_string(keyText.size()) + " bytes; an AES key has 16, 24 or 32");
  }
  if (findings.shapeless == 0) return ok(detail);
  detail += "; " + std::to_string(findings.shapeless) + " of " + std::to_string(findings.judged) +
            " identifiers do not decipher to the form of an OpenID (" +
            std::to_string(kOpenIdLength) + " letters, digits, - or _)";
  // Under the wrong key or IV nearly every identifier deciphers to noise; a few odd ones are
  // more likely odd entries of the list.
  if (findings.shapeless * 2 > findings.judged) {
    return failed(detail + ": the key or IV is probably wrong");
  }
  return ok(detail);
}

int runDeploymentCheck(int argc, const char* const* argv) {
  bool allOk = true;
  const std::expected<Settings, std::string> settings = loadSettings(processEnvironment);
  if (!settings) {
    report("settings", failed(settings.error()), allOk);
    return kExitBadSettings;
  }
  if (!initialiseCurl()) {
    report("settings", failed("cannot initialise the HTTP client library"), allOk);
    return kExitNoHttpLibrary;
  }
  report("settings", checkSettings(*settings), allOk);
  const MessageText message = readMessageFile(settings->messageFilePath);
  report("message file", checkMessage(settings->messageFilePath, message), allOk);
  const util::IdentifierCipher cipher = withCommandLineKey(settings->identifierCipher, argc, argv);
  // The journal's line speaks of this message and list, as a run would name them.
  std::expected<RunIdentity, std::string> identity =
      RunIdentity::startFor(message.text, settings->appID);
  const ConfigurationFindings configuration =
      checkConfiguration(settings->configFilePath, cipher, identity ? &*identity : nullptr);
  report("configuration", configuration.line, allOk);
  report("identifier key", checkIdentifierKey(cipher.keyText, configuration), allOk);
  TokenSource::Token token = readTokenOnce(settings->tokenCacheServer, settings->appID);
  report("token cache", checkTokenCache(*settings, token), allOk);
  report("WeChat", checkWechat(*settings), allOk);
  report("quota", checkQuota(*settings, token, configuration.recipients), allOk);
  if (token) wipe(*token);
  report("operator server", checkOperatorServer(*settings), allOk);
  report("journal", checkJournal(*settings, configuration), allOk);
  report("metrics", checkMetrics(*settings), allOk);
  return allOk ? kExitSuccess : kExitCheckFailed;
}

}  // namespace notifier
