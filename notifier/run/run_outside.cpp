/*
 * Fills a table of callables that reach the real resources of a run; building the table opens none
 * of them. The callables capture nothing and take the loop, settings and stop request they need as
 * arguments, so the loop has to be opened before the token source and the transport that work on
 * it.
 */
#include "notifier/run/run_outside.h"

#include <utility>

#include "notifier/delivery/wechat_https_transport.h"
#include "notifier/delivery/wechat_route.h"
#include "notifier/token_cache/token_cache.h"

namespace notifier {

RunOutside productionOutside() {
  RunOutside outside;
  outside.environment = processEnvironment;
  outside.openLoop = [] { return EventLoop::open(); };
  outside.wallClock = [] { return std::chrono::system_clock::now(); };
  outside.installStop = []() -> std::expected<std::unique_ptr<StopSource>, std::string> {
    std::expected<StopSignals, std::string> installed = StopSignals::install();
    if (!installed) return std::unexpected(std::move(installed.error()));
    // The move hands the installed handlers to the heap object, and the local one then restores
    // nothing when destroyed. The handlers stay in place for as long as the returned pointer
    // lives.
    return std::make_unique<StopSignals>(std::move(*installed));
  };
  outside.tokens = [](EventLoop& loop, const Settings& settings, const StopRequest& stop) {
    auto cache = std::make_unique<TokenCache>(loop, settings.tokenCacheServer, settings.appID);
    // A failure shows, with its reason, in every read that follows.
    static_cast<void>(cache->lookUpServer(stop));
    return std::unique_ptr<TokenSource>(std::move(cache));
  };
  outside.wechat =
      [](EventLoop& loop,
         const Settings& settings) -> std::expected<std::unique_ptr<WechatTransport>, std::string> {
    std::expected<std::unique_ptr<WechatHttpsTransport>, TransportFailure> transport =
        WechatHttpsTransport::open(loop, settings.wechatAPIBase, httpsRouteFrom(processEnvironment),
                                   settings.concurrency);
    // The caller gets the failure's text alone, as RunOutside's signature has no room for a
    // TransportFailure.
    if (!transport) return std::unexpected(std::move(transport.error().text));
    return std::unique_ptr<WechatTransport>(std::move(*transport));
  };
  outside.statusCheck = [](const Settings& settings, std::string_view firstOid,
                           const StopRequest& stop) {
    return checkStatus(settings.statusServer, firstOid,
                       httpsRouteFrom(processEnvironment).authorities, stop);
  };
  // journalDevice is not set here and keeps its default, systemJournalDevice().
  return outside;
}

}  // namespace notifier
