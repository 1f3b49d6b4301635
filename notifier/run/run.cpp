/*
 * Turns a command line into one exit status. The parsed command picks the route: help and version
 * text is printed here, the deployment check goes to its own function, and the five commands that
 * send share one path into NotifierRun. A command line that cannot be parsed ends the program
 * before any of these begins. Whichever route is taken, its result is what runNotifier returns.
 */
#include "notifier/run/run.h"

#include <string>
#include <string_view>

#include "notifier/check/deployment_check.h"
#include "notifier/command_line.h"
#include "notifier/exit_status.h"
#include "notifier/output.h"
#include "notifier/run/notifier_run.h"
#include "notifier/version.h"

namespace notifier {
namespace {

// The raw string is printed as it stands, so its line breaks, indentation and final newline are
// the layout the user sees. Nothing ties the defaults, variable names and exit statuses quoted
// here to the code that defines them: whoever changes one must change the other by hand.
constexpr std::string_view kUsage =
    R"(Usage: notifier [ignored [identifier-key]]
       notifier --resume | --resume=unknown | --retry-failed | --fresh [identifier-key]
       notifier --check [identifier-key]
       notifier --help | --version

Sends the text of the message file to every recipient listed, enciphered, in the
configuration file, through WeChat's customer-service message API, but only when
the operator API server answers the status check with 200.

The first argument has no effect unless it names a command; one that looks like
an option (-x, --xyz) or is within two edits of a command's name, with or
without its dashes (check, hlep), and is none is refused. The second, when
given, replaces the identifier key of NOTIFIER_IDENTIFIER_KEY (prefer the
variable: arguments are visible to other users of the machine).

With NOTIFIER_JOURNAL_DIR, each run keeps a journal there, one run at a time, and
SIGTERM, SIGINT or SIGHUP stop it cleanly (a second signal ends the sends under
way at once, their outcome unknown). --resume continues the newest journal
of this message and list: it sends only to recipients no run started.
--resume=unknown also sends to those whose outcome is unknown (in flight when a
run was killed, or posted with no answer from WeChat). --retry-failed sends again
to those whose post never reached WeChat or that WeChat did not take (token cache
failures, WeChat unreachable, errcode -1, 45011, 42001). A plain run refuses
(exit 64) while the newest journal of its message and list is unfinished;
--fresh then starts a new journal and sends to everybody again.

--check tests the deployment and sends no message: the settings (and whether the
sends at once fit the open-descriptor limit), the message file, the
configuration, the identifier key's length, one read of the token cache entry
({"value": "<token>", "errmsg": ""}), a TLS connection to WeChat, the day's
quota of messages left (WeChat's quota interface asked once with the token,
which also shows whether WeChat takes it; not a probe to run every minute), a
TCP connection to the operator server, the journal directory and the metrics
file's directory. One line each, "ok" or "FAILED" with the reason, every line
whatever the others found; exit status 0 when all are ok, 1 otherwise, 2 for
bad settings.

Settings (environment):
  NOTIFIER_MESSAGE_FILE    message file (default /etc/test.txt)
  NOTIFIER_CONFIG_FILE     configuration file (default /etc/conf.json)
  NOTIFIER_STATUS_HOST     operator API server host[:port] (required)
  NOTIFIER_TOKEN_CACHE     memcached host:port (default localhost:11211)
  NOTIFIER_APP_ID          WeChat app id, the token cache key (required)
  NOTIFIER_WECHAT_API      https://host[:port] (default https://api.weixin.qq.com)
  NOTIFIER_IDENTIFIER_KEY  AES key of the identifiers, 16, 24 or 32 bytes
  NOTIFIER_IDENTIFIER_IV   initialisation vector, 32 hexadecimal digits (required)
  NOTIFIER_CONCURRENCY     sends under way at once, 1 to 256 (default 1)
  NOTIFIER_RATE            sends started a second at most (default: no limit)
  NOTIFIER_JOURNAL_DIR     directory of the delivery journals (default: none)
  NOTIFIER_JOURNAL_KEEP_DAYS  remove journals that serve nobody (not the newest of
                           their notice, nobody left) after this many days
  NOTIFIER_METRICS_FILE    file for the run's figures, Prometheus text format
  NOTIFIER_RESPECT_LIMITS  1: WeChat's refusals for the account's limits pause the
                           starts (45011, -1: the recipient goes again) or stop them
                           (45009, 48001, 40164, ten sends without a connection:
                           the rest not sent, exit 69, --resume sends to them)
  NOTIFIER_STRICT_EXIT     1: exit 1 when an input file cannot be used, the check
                           or a delivery fails, or standard output or the metrics
                           file cannot be written
  SSL_CERT_FILE, SSL_CERT_DIR  authorities trusted for HTTPS (default: the system's)
  HTTP_PROXY, NO_PROXY     proxy for the requests to WeChat, and hosts exempt from it
                           (else http_proxy, no_proxy); the status check never uses one

Exit status: 0 when the run ends, 1 see NOTIFIER_STRICT_EXIT, 2 bad settings or
a mistyped command, 64 an unfinished journal of this message and list, 65 a
damaged or unreadable journal, 66 no journal to continue, or nobody left in it,
69 recipients not sent for a limit of the account (NOTIFIER_RESPECT_LIMITS), 70
the HTTP library cannot start, 74 the journal cannot be written, 75 another run
holds the journal directory, 128+N stopped by signal N, 255 unusable identifier
key.
)";

}  // namespace

// argc and argv are handed on whole to the check and to the run, because the parse yields just the
// command and the identifier key in the second argument has still to be read.
int runNotifier(int argc, const char* const* argv) {
  const std::expected<Command, std::string> command = commandFrom(argc, argv);
  // A refused command line stops here, so a slip such as hlep does not start a delivery as an
  // ignored first argument would. It shares status 2 with bad settings.
  if (!command) {
    printDiagnostic(Priority::kError, command.error());
    return kExitBadSettings;
  }
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a Command is added. Without a case of its own, such a value would pass the switch and
  // reach the delivery below.
  switch (*command) {
    case Command::kHelp:
      // Help succeeds only if its text was written, so a caller that captures the output can tell
      // when it is incomplete.
      return printText(kUsage) ? kExitSuccess : kExitOutputFailed;
    case Command::kVersion:
      return printLine(std::string("notifier ") + kVersion) ? kExitSuccess : kExitOutputFailed;
    case Command::kCheck:
      return runDeploymentCheck(argc, argv);
    // These leave the switch together; what sets them apart travels on as *command.
    case Command::kRun:
    case Command::kFresh:
    case Command::kResume:
    case Command::kResumeUnknown:
    case Command::kRetryFailed:
      break;
  }
  // Built after the switch, so help, version and the check return without it. As a named local it
  // outlives the temporary NotifierRun below, and a reference to it stays valid until execute()
  // has returned.
  const RunOutside outside = productionOutside();
  return NotifierRun(*command, argc, argv, outside).execute();
}

}  // namespace notifier
