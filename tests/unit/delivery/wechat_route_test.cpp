/*
 * Builds small fake environments, hands them to httpsRouteFrom as a lookup, and compares the proxy
 * and no-proxy texts that come back, where an empty string stands for no setting.
 */
#include "notifier/delivery/wechat_route.h"

#include <gtest/gtest.h>

#include "fake_environment.h"

#include <map>
#include <string>

namespace {

using notifier::httpsRouteFrom;

TEST(HttpsRouteTest, TakesTheUpperCaseVariableFirstAndIgnoresOtherProxies) {
  struct Case {
    std::string name;
    Environment environment;
    std::string proxy;
    std::string noProxy;
  };
  // An empty HTTP_PROXY falls through to http_proxy, so that row yields "low:1"; its noProxy stays
  // empty because neither spelling of NO_PROXY is set there.
  const Case cases[] = {
      {"nothing set", {}, "", ""},
      {"upper case",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.example"}},
       "http://p:1",
       "a.example"},
      {"lower case", {{"http_proxy", "p:2"}, {"no_proxy", "b"}}, "p:2", "b"},
      {"both cases: upper wins",
       {{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:1"}, {"NO_PROXY", "U"}, {"no_proxy", "l"}},
       "up:1",
       "U"},
      {"empty upper counts as unset", {{"HTTP_PROXY", ""}, {"http_proxy", "low:1"}}, "low:1", ""},
      {"proxies for other schemes have no effect",
       {{"HTTPS_PROXY", "s:1"}, {"https_proxy", "s:2"}, {"ALL_PROXY", "a:1"}, {"all_proxy", "a:2"}},
       "",
       ""},
  };
  for (const Case& c : cases) {
    const notifier::HttpsRoute route = httpsRouteFrom(lookupIn(c.environment));
    EXPECT_EQ(route.proxy, c.proxy) << c.name;
    EXPECT_EQ(route.noProxy, c.noProxy) << c.name;
  }
}

}  // namespace
