/*
 * Plays scripted token reads and HTTP answers against a Send and checks what it asked for, in
 * which order, and what it ended with. A Send leaves the reading, posting and waiting to its
 * caller: step() names what is due, and tokenRead(), posted() or waited() hands the outcome back
 * and moves it on. drive() runs that loop until kDone on a clock of its own, so no test sleeps.
 * The result is read only after the loop has ended. One table pins the order of events and the
 * failure texts, the other whether a failure may pass in a later run.
 */
#include "notifier/delivery/send_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "notifier/delivery/wechat_message.h"

namespace {

using notifier::DeliveryFailure;
using notifier::HttpAnswer;
using notifier::Retry;
using notifier::Send;

using TokenRead = std::expected<std::string, DeliveryFailure>;
using Post = std::expected<HttpAnswer, DeliveryFailure>;

// What the send asked for, in order: "read", "post <token>", "pause <ms>".
using Events = std::vector<std::string>;

// Drives one send to its end with scripted token reads and answers, as the engine would, and
// records what it asked for. The clock starts at 0 and moves only through the send's pause.
struct Driven {
  Events events;
  std::vector<std::string> bodies;
};

// The scripts come in by value, since they are used up from the front while the tables that hold
// them are const. The send comes in by reference: the caller reads its result, attempts and token
// afterwards.
Driven drive(Send& send, std::deque<TokenRead> tokens, std::deque<Post> answers) {
  Driven driven;
  Send::Clock::time_point now{};
  while (send.step() != Send::Step::kDone) {
    switch (send.step()) {
      case Send::Step::kReadToken:
        driven.events.push_back("read");
        if (tokens.empty()) {
          // front() on an empty deque is undefined, so a read past the script's end is answered
          // with a failure; the extra "read" then shows in the events.
          send.tokenRead(notifier::failedDelivery("test", "read beyond the script"));
        } else {
          // Handed over before pop_front(), which destroys the element front() refers to.
          send.tokenRead(tokens.front());
          tokens.pop_front();
        }
        break;
      case Send::Step::kPost:
        driven.events.push_back("post " + send.token());
        driven.bodies.push_back(send.body());
        if (answers.empty()) {
          send.posted(notifier::failedDelivery("test", "post beyond the script"), now);
        } else {
          send.posted(answers.front(), now);
          answers.pop_front();
        }
        break;
      case Send::Step::kWait: {
        // waitUntil() is a point in time, not a length: with the answer at 0 and the wait ending
        // at 300 ms, the event reads "pause 300".
        const auto pause =
            std::chrono::duration_cast<std::chrono::milliseconds>(send.waitUntil() - now);
        driven.events.push_back("pause " + std::to_string(pause.count()));
        // The clock jumps to the end of the wait before the send is told of it, so the second
        // answer is stamped 300 ms instead of 0.
        now = send.waitUntil();
        send.waited();
        break;
      }
      case Send::Step::kDone:
        break;
    }
  }
  return driven;
}

// A std::unexpected converts to both TokenRead and Post, so one helper serves the two scripts.
std::unexpected<DeliveryFailure> fails(std::string cause, std::string text) {
  return notifier::failedDelivery(std::move(cause), std::move(text));
}

HttpAnswer ok(std::string body) {
  return {.status = 200, .statusText = "200 OK", .body = std::move(body)};
}

const std::string kAccepted = R"({"errcode":0,"errmsg":"ok"})";
// Its errmsg matters too: where the second answer has none, "access_token expired" from this one
// turns up in the failure text.
const std::string kExpired = R"({"errcode":42001,"errmsg":"access_token expired"})";

// Rows with 42001 first carry two tokens, so the events show that the retry posts with a freshly
// read T2 and not with T1 again. After a second 42001 there must be no third read.
TEST(SendPolicyTest, ReadsPostsAndRetriesOnlyOnceAfterAnExpiredToken) {
  struct Case {
    std::string name;
    std::deque<TokenRead> tokens;
    std::deque<Post> answers;
    std::string failure;  // the start of the failure's text; empty: the send succeeds
    // Compared whole, unlike the text, of which only the start is given.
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
    const std::string body = notifier::buildTextMessageBody("oRecipient", "notice");
    Send send(7, body);
    const Driven driven = drive(send, c.tokens, c.answers);

    const std::expected<void, DeliveryFailure>& sent = send.result();
    if (c.failure.empty()) {
      EXPECT_TRUE(sent.has_value()) << sent.error().text;
    } else {
      // Leaves the test at once if the send succeeded, since error() below would be undefined
      // then; the rows after it do not run.
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().text.substr(0, c.failure.size()), c.failure);
      EXPECT_EQ(sent.error().cause, c.cause);
    }
    EXPECT_EQ(driven.events, c.events);
    EXPECT_EQ(send.position(), 7u);
    // Counts posts, not token reads: 0 when the first read fails, 1 without a retry, 2 after
    // 42001, except where the second read fails and it stays 1.
    EXPECT_EQ(send.attempts(), static_cast<int>(driven.bodies.size()));
    EXPECT_EQ(send.token(), "") << "no token is kept once the send is done";
    // Every post carries the same message.
    for (const std::string& posted : driven.bodies) EXPECT_EQ(posted, body);
  }
}

// Whether a later run may send again: where WeChat said it did not take the message (for now, or
// for a fault of the account or its token), never where it refused the follower, and not where
// nothing says what became of it.
TEST(SendPolicyTest, SaysWhichFailuresMayPassLater) {
  struct Case {
    std::string name;
    Post answer;
    Retry retry;
    // Set where WeChat's answer carried a code, and empty for an HTTP error status or a body that
    // is not JSON.
    std::optional<std::int64_t> errcode;
  };
  const Case cases[] = {
      {"WeChat busy", ok(R"({"errcode":-1,"errmsg":"system busy"})"), Retry::kMayPass, -1},
      {"per-minute quota", ok(R"({"errcode":45011,"errmsg":"api minute-quota"})"), Retry::kMayPass,
       45011},
      {"HTTP 503", HttpAnswer{.status = 503, .statusText = "503 Busy", .body = ""},
       Retry::kUncertain, std::nullopt},
      {"not an OpenID", ok(R"({"errcode":40003,"errmsg":"invalid openid"})"), Retry::kNever, 40003},
      {"not written within 48 hours", ok(R"({"errcode":45015,"errmsg":"out of time"})"),
       Retry::kNever, 45015},
      {"HTTP 404", HttpAnswer{.status = 404, .statusText = "404 Not Found", .body = ""},
       Retry::kNever, std::nullopt},
      {"answer not JSON", ok("<html>"), Retry::kUncertain, std::nullopt},
      // The account's or its token's refusals say nothing of the follower.
      {"daily quota", ok(R"({"errcode":45009,"errmsg":"reach max api daily quota limit"})"),
       Retry::kMayPass, 45009},
      {"token not valid", ok(R"({"errcode":40001,"errmsg":"invalid credential"})"), Retry::kMayPass,
       40001},
      {"no permission", ok(R"({"errcode":48001,"errmsg":"api unauthorized"})"), Retry::kMayPass,
       48001},
      {"an errcode nobody knows", ok(R"({"errcode":47001,"errmsg":"data format error"})"),
       Retry::kNever, 47001},
  };
  for (const Case& c : cases) {
    Send send(1, "body");
    // One token and one answer suffice because none of these rows is retried within the send.
    // Retry::kMayPass speaks of a later run: 40001 has it and still ends after a single post.
    drive(send, {"T1"}, {c.answer});
    ASSERT_FALSE(send.result().has_value()) << c.name;
    EXPECT_EQ(send.result().error().retry, c.retry) << c.name;
    EXPECT_EQ(send.result().error().errcode, c.errcode) << c.name;
  }
  // 42001 after the retry: a fresh token may be in the cache by a later run.
  Send expired(1, "body");
  // Both tokens and both answers are used up by the one retry the send allows itself, so the
  // second 42001 is the result.
  drive(expired, {"T1", "T2"}, {ok(kExpired), ok(kExpired)});
  EXPECT_EQ(expired.result().error().retry, Retry::kMayPass);
}

}  // namespace
