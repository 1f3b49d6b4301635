/*
 * Runs WechatClient::sendText from the first token read to its result, with the token source, the
 * transport and the pause replaced by scripted ones. The three write to one event list owned by
 * the test, which makes their order relative to each other comparable as a single sequence. The
 * transport also keeps the posted bodies, so that a retry can be checked to repeat the same
 * message. Nothing reaches the network, and the 300 ms pause is recorded, not slept.
 */
#include "notifier/delivery/wechat_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "notifier/delivery/wechat_message.h"

namespace {

using notifier::DeliveryFailure;
using notifier::HttpAnswer;
using notifier::WechatClient;

using TokenRead = std::expected<std::string, DeliveryFailure>;
using Post = std::expected<HttpAnswer, DeliveryFailure>;

// What the client did, in order: "read", "post <token>", "pause <ms>".
using Events = std::vector<std::string>;

class ScriptedTokens final : public notifier::TokenSource {
 public:
  // Keeps a reference to the caller's list, which therefore has to outlive the client that owns
  // this source.
  ScriptedTokens(std::deque<TokenRead> script, Events& events)
      : script_(std::move(script)), events_(events) {}
  TokenRead readToken() override {
    // Recorded before the script is looked at, so a read too many shows in the events as well.
    events_.push_back("read");
    if (script_.empty()) return std::unexpected(DeliveryFailure{"test", "read beyond the script"});
    TokenRead next = script_.front();
    script_.pop_front();
    return next;
  }

 private:
  std::deque<TokenRead> script_;
  Events& events_;
};

class ScriptedTransport final : public notifier::WechatTransport {
 public:
  ScriptedTransport(std::deque<Post> script, Events& events, std::vector<std::string>& bodies)
      : script_(std::move(script)), events_(events), bodies_(bodies) {}
  Post post(std::string_view token, std::string_view body) override {
    events_.push_back("post " + std::string(token));
    // The views are copied into strings: what they point at need not live longer than this call.
    bodies_.emplace_back(body);
    if (script_.empty()) return std::unexpected(DeliveryFailure{"test", "post beyond the script"});
    Post next = script_.front();
    script_.pop_front();
    return next;
  }

 private:
  std::deque<Post> script_;
  Events& events_;
  std::vector<std::string>& bodies_;
};

// Sets only cause and text; the other members of DeliveryFailure, such as retry, are left to their
// defaults, and this test does not look at them.
std::unexpected<DeliveryFailure> fails(std::string cause, std::string text) {
  return std::unexpected(DeliveryFailure{std::move(cause), std::move(text)});
}

HttpAnswer ok(std::string body) {
  return {.status = 200, .statusText = "200 OK", .body = std::move(body)};
}

const std::string kAccepted = R"({"errcode":0,"errmsg":"ok"})";
const std::string kExpired = R"({"errcode":42001,"errmsg":"access_token expired"})";

// The retry happens inside a single sendText call: on 42001 the client pauses, reads the token
// anew and posts once more, and a failure of that second round is what the caller gets.
TEST(WechatClientTest, ReadsPostsAndRetriesOnlyOnceAfterAnExpiredToken) {
  struct Case {
    std::string name;
    std::deque<TokenRead> tokens;
    std::deque<Post> answers;
    std::string failure;  // the start of the failure's text; empty: the send succeeds
    std::string cause;
    Events events;
  };
  const Case cases[] = {
      {"accepted", {"T1"}, {ok(kAccepted)}, "", "", {"read", "post T1"}},
      {"42001 then accepted",
       {"T1", "T2"},
       {ok(kExpired), ok(kAccepted)},
       "",
       "",
       {"read", "post T1", "pause 300", "read", "post T2"}},
      {"42001 twice",
       {"T1", "T2"},
       {ok(kExpired), ok(R"({"errcode":42001,"errmsg":"still expired"})")},
       "errcode: 42001, errmsg: still expired (the access token had expired",
       "errcode 42001 (token expired)",
       {"read", "post T1", "pause 300", "read", "post T2"}},
      {"42001 then the token read fails",
       {"T1", fails("no entry in the token cache", "token cache h:1: no entry under the key wx")},
       {ok(kExpired)},
       "token cache h:1: no entry under the key wx",
       "no entry in the token cache",
       {"read", "post T1", "pause 300", "read"}},
      {"token read fails",
       {fails("token is empty", "token is empty")},
       {},
       "token is empty",
       "token is empty",
       {"read"}},
      {"no answer",
       {"T1"},
       {fails("no answer from WeChat", "WeChat https://h: no answer within 30 s")},
       "WeChat https://h: no answer within 30 s",
       "no answer from WeChat",
       {"read", "post T1"}},
      // The status decides, whatever the body holds: no retry after a 500 that says 42001.
      {"HTTP 500",
       {"T1"},
       {HttpAnswer{.status = 500, .statusText = "500 Internal Server Error", .body = kExpired}},
       "WeChat answered 500 Internal Server Error",
       "WeChat answered HTTP 500",
       {"read", "post T1"}},
      {"answer not JSON",
       {"T1"},
       {ok("<html>busy</html>")},
       "WeChat's answer is not JSON",
       "WeChat's answer malformed",
       {"read", "post T1"}},
      {"another errcode: no retry",
       {"T1"},
       {ok(R"({"errcode":45015,"errmsg":"response out of time limit"})")},
       "errcode: 45015, errmsg: response out of time limit (the recipient has not written to the "
       "account within the last 48 hours)",
       "errcode 45015 (not written within 48 hours)",
       {"read", "post T1"}},
      {"an errcode without a known meaning",
       {"T1"},
       {ok(R"({"errcode":61451,"errmsg":"invalid parameter"})")},
       "errcode: 61451, errmsg: invalid parameter",
       "errcode 61451",
       {"read", "post T1"}},
      // One answer record serves both attempts: the second answer lacks errcode, so 42001 stands.
      {"42001 then an answer without errcode",
       {"T1", "T2"},
       {ok(kExpired), ok(R"({"errmsg":"ok"})")},
       "errcode: 42001, errmsg: ok (",
       "errcode 42001 (token expired)",
       {"read", "post T1", "pause 300", "read", "post T2"}},
      {"42001 then an answer without errmsg",
       {"T1", "T2"},
       {ok(kExpired), ok(R"({"errcode":40001})")},
       "errcode: 40001, errmsg: access_token expired (the access token is not valid",
       "errcode 40001 (access token not valid)",
       {"read", "post T1", "pause 300", "read", "post T2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, so they are destroyed after it and the references to them hold
    // for its whole life.
    Events events;
    std::vector<std::string> bodies;
    WechatClient client(std::make_unique<ScriptedTokens>(c.tokens, events),
                        std::make_unique<ScriptedTransport>(c.answers, events, bodies),
                        [&events](std::chrono::milliseconds pause) {
                          events.push_back("pause " + std::to_string(pause.count()));
                        });

    const std::expected<void, DeliveryFailure> sent = client.sendText("oRecipient", "notice");

    if (c.failure.empty()) {
      // The streamed text is evaluated only if the check fails, so error() is not called on a
      // result that has none.
      EXPECT_TRUE(sent.has_value()) << sent.error().text;
    } else {
      ASSERT_FALSE(sent.has_value());
      // A text shorter than the expected start also fails here, because substr() then gives back
      // less than was asked for.
      EXPECT_EQ(sent.error().text.substr(0, c.failure.size()), c.failure);
      EXPECT_EQ(sent.error().cause, c.cause);
    }
    // A comparison of the whole sequence, so an extra read, a missing pause or a post with the old
    // token fails here even if the result is right.
    EXPECT_EQ(events, c.events);
    // Every post carries the same message.
    for (const std::string& body : bodies) {
      // The expected body comes from the same builder, so this checks that recipient and text
      // arrive unchanged, not the format itself. With no posts, as when the first token read
      // fails, the loop checks nothing.
      EXPECT_EQ(body, notifier::buildTextMessageBody("oRecipient", "notice"));
    }
  }
}

}  // namespace
