// Everything a run reaches outside itself, in one place: the environment its settings come from,
// its event loop's clock, the wall clock, what stops it, the token cache, WeChat, the operator API
// server and the disk under its journal. productionOutside() fills it from the process and the
// settings; a simulation fills it with stand-ins and so drives exactly the run that ships.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/base/environment.h"
#include "notifier/base/event_loop.h"
#include "notifier/base/stop_request.h"
#include "notifier/delivery/token_source.h"
#include "notifier/delivery/wechat_transport.h"
#include "notifier/journal/journal_device.h"
#include "notifier/run/stop_signals.h"
#include "notifier/settings.h"
#include "notifier/status/status_check.h"

namespace notifier {

struct RunOutside {
  EnvironmentLookup environment;
  // The run's one event loop. Fails with the system's reason.
  std::function<std::expected<std::unique_ptr<EventLoop>, std::string>()> openLoop;
  // What stops the run cleanly once it keeps a journal. Fails naming the cause.
  std::function<std::expected<std::unique_ptr<StopSource>, std::string>()> installStop;
  // Where each send reads its token, made at start-up on the run's loop: it may look the token
  // cache's name up, giving up when `stop` asks. Never fails: a failure shows in every read.
  std::function<std::unique_ptr<TokenSource>(EventLoop&, const Settings&, const StopRequest& stop)>
      tokens;
  // The posts to WeChat on the run's loop. Fails with a text for the operator.
  std::function<std::expected<std::unique_ptr<WechatTransport>, std::string>(EventLoop&,
                                                                             const Settings&)>
      wechat;
  // The status check, as checkStatus (status/status_check.h) makes it.
  std::function<std::expected<StatusAnswer, std::string>(const Settings&, std::string_view firstOid,
                                                         const StopRequest& stop)>
      statusCheck;
  // The wall clock, against which the journals' last writes are aged when old ones are removed.
  std::function<std::chrono::system_clock::time_point()> wallClock;
  // Where the journal's bytes go; outlives the run.
  JournalDevice* journalDevice = &systemJournalDevice();
};

// The process's environment and signals, the system's clock and disk, and the real token cache,
// WeChat and operator API server the settings name.
RunOutside productionOutside();

}  // namespace notifier
