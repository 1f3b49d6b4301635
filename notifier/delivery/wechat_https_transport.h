// Posting to WeChat over HTTPS with libcurl's multi interface, on the run's event loop.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "notifier/base/event_loop.h"
#include "notifier/base/failure.h"
#include "notifier/delivery/wechat_route.h"
#include "notifier/delivery/wechat_transport.h"
#include "notifier/net/curl_support.h"
#include "notifier/net/shared_lookup.h"

namespace notifier {

enum class TransportFault {
  kNoHttpClient,  // libcurl could not make its handles (a lack of memory, say)
};
using TransportFailure = Failure<TransportFault>;

// The transport of a run: one libcurl handle a post under way and one kept TLS connection each
// (HTTP/1.1), their sockets and libcurl's timer watched by the run's event loop (libcurl's socket
// and timer callbacks), the TLS sessions shared between connections so that a new connection
// resumes one instead of a full handshake; WeChat's certificate checked against the route's
// authorities. With more than one post at once, WeChat named by a host name and no proxy, the
// connections share one lookup of the name (net/shared_lookup.h): posts wait for its answer,
// each within its connect limit, and share its failure; it is made again only after a post
// found none of its addresses reachable.
class WechatHttpsTransport final : public WechatTransport {
 public:
  // A transport posting to `apiBase` ("https://host[:port]") through `route`, up to `capacity`
  // at once (post ids 0 to capacity - 1), on `loop`, which must outlive it. libcurl must have
  // been initialised (initialiseCurl). Opens no connection, prints nothing. Fails when libcurl
  // cannot make its handles.
  static std::expected<std::unique_ptr<WechatHttpsTransport>, TransportFailure> open(
      EventLoop& loop, std::string apiBase, const HttpsRoute& route, std::size_t capacity);

  ~WechatHttpsTransport() override;
  WechatHttpsTransport(const WechatHttpsTransport&) = delete;
  WechatHttpsTransport& operator=(const WechatHttpsTransport&) = delete;

  // Each post under kWechatConnectTimeout, kWechatHandshakeTimeout and kWechatAnswerTimeout, each
  // a deadline of the loop. Reads the body of a 200 answer only, and at most 64 KiB of it. Every
  // address of WeChat's name is tried within the connect limit; when none could be reached, or
  // the connection was cut before the request went out, the name is looked up afresh and its
  // addresses tried once more within the same limit (a server that moved). A request is sent again,
  // once, on a new connection only when it provably never reached WeChat: its kept connection ended
  // before any of its body went out, or WeChat had closed that connection before any byte of the
  // request reached it (see neverReachedWechat). Any other post that went out and got no answer
  // fails ("no answer from WeChat; the message may have been delivered"). A post id outside the
  // capacity ends with a failure.
  void start(PostId id, std::string_view token, std::string_view body, Done done) override;
  // kUnsent while libcurl has taken none of the body (read callback) and counts none uploaded.
  Progress progress(PostId id) const override;
  // Takes the post's handle out of the multi handle (curl_multi_remove_handle), which ends its
  // transfer and closes its connection, or out of the queue when it was not yet handed to libcurl.
  void cancel(PostId id) override;

 private:
  struct Post;
  using CurlShareHandle = std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)>;

  WechatHttpsTransport(EventLoop& loop, std::string apiBase);
  bool makePosts(const HttpsRoute& route, std::size_t capacity);

  // Hands the posts started since to libcurl, a few a turn.
  void admit();
  // Whether the posts waiting may go to libcurl, with the name's answer: false while the shared
  // lookup is under way (admit is called again in a moment; posts waiting past their connect
  // limit fail), or when it failed (every post waiting fails with it).
  bool nameAnswered();
  // Ends `post`: its handle leaves the multi handle, and its outcome goes to its caller.
  void finish(Post& post, Answer answer);
  // Ends `post` as finish does, but with no outcome and no call to its caller.
  void release(Post& post);
  // Ends every post whose transfer libcurl reports done.
  void collectFinishedTransfers();
  // Hands libcurl what happened on `fd` (or its timer, for CURL_SOCKET_TIMEOUT), then ends the
  // posts it finished.
  void act(curl_socket_t fd, int mask);
  void onReady(curl_socket_t fd, std::uint32_t events);
  static bool lostBeforeRequest(const Post& post, CURLcode result);
  // After `post` found no address of the name reachable, or lost its connection before its
  // request went out: hands it back to the queue, to go out
  // again with a fresh answer of the name, and returns true; false when it already did, or its
  // connect limit is up.
  bool lookUpAgain(Post& post);
  // Notes which of the transport's sockets carries `post`'s request (`ends`, as
  // connectionEnds names them) and, when it carried one before, what its peer had acknowledged.
  void noteConnection(Post& post, const std::string& ends);
  void forgetKeptSocket(Post& post);
  // Whether `post`, which failed with `result` and no answer, provably never reached WeChat.
  bool neverReachedWechat(const Post& post, CURLcode result) const;
  bool sendAgain(Post& post);
  void renewHandle(Post& post);
  // While any TCP connection is being made, has libcurl look at every transfer every little
  // while, so that it moves on from an address that does not answer (see kConnectNudge).
  bool anyTcpConnectUnderWay() const;
  void armConnectNudge();
  void nudgeConnects();
  // Keeps one deadline for `post`: the limit of the stage it is in.
  void armLimit(Post& post);
  void onLimit(Post& post);
  // libcurl's calls: which sockets to watch for what, and when it next wants to act by itself.
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long milliseconds, void* self);

  EventLoop& loop_;
  std::string where_;          // "WeChat https://host: ", the start of every failure text
  std::string sendUrlPrefix_;  // the send interface's URL up to the token
  CurlHeaderList headers_{nullptr, &curl_slist_free_all};
  CurlShareHandle share_{nullptr, &curl_share_cleanup};
  // Declared before the multi handle, so that they outlive it: closing the connections it keeps
  // calls back into the post whose handle made each.
  std::vector<std::unique_ptr<Post>> posts_;
  // Sockets opened for a post whose TCP connect has not yet been seen to end.
  std::unordered_map<curl_socket_t, Post*> connecting_;
  // Every socket opened for a post and not yet closed: only these are closed through the
  // transport, which tells the loop first. libcurl closes its other descriptors (its name
  // resolver's) by itself.
  std::unordered_set<curl_socket_t> opened_;
  // Of those connected: their ends ("local:port>peer:port") both ways, how many requests each
  // carried, and the post whose request a kept one carries now.
  std::unordered_map<curl_socket_t, std::string> connectionEnds_;
  std::unordered_map<std::string, curl_socket_t> socketByEnds_;
  std::unordered_map<curl_socket_t, std::size_t> requestsCarried_;
  std::unordered_map<curl_socket_t, Post*> keptRequests_;
  CurlMultiHandle multi_{nullptr, &curl_multi_cleanup};
  EventLoop::TimerId curlTimer_ = 0;
  // The shared lookup of WeChat's name; null when libcurl looks names up itself (one post at a
  // time, an address, a proxy).
  std::unique_ptr<SharedLookup> sharedName_;
  SharedLookup::Rule resolveRule_;
  EventLoop::TimerId lookupPoll_ = 0;
  EventLoop::TimerId connectNudge_ = 0;
  // Posts started and not yet handed to libcurl, in the order they started.
  std::deque<PostId> waiting_;
};

}  // namespace notifier
