#include "notifier/delivery/wechat_https_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "notifier/base/secret_memory.h"

namespace notifier {
namespace {

using Clock = EventLoop::Clock;

constexpr std::string_view kSendPath = "/cgi-bin/message/custom/send?access_token=";
constexpr const char* kNoAnswer = "no answer from WeChat";
// Posts handed to libcurl in one turn of the loop at most.
constexpr std::size_t kAdmittedPerTurn = 8;
// How often posts waiting for the shared lookup of WeChat's name ask whether it has answered:
// the C library's asynchronous lookup can wake no loop, and asking costs a lock.
constexpr std::chrono::milliseconds kLookupPoll{2};
// While connections are being made, how often libcurl is asked to look at every transfer. libcurl
// (7.88) gives up on an address that has not answered within its share of the connect limit only
// when it is next called for that connection, and then sets up the attempt at the next address
// without opening its socket or setting a timer: neither a socket's event nor libcurl's timer
// would ever call it again, and the connection would wait, the name's other addresses untried,
// until the whole limit ran out.
constexpr std::chrono::milliseconds kConnectNudge{250};
// libcurl's default for how long it keeps a name's answer, restored after a post that asked for
// a fresh one.
constexpr long kNameKeptSeconds = 60;
// WeChat answers in a few dozen bytes; more than this is not read (the JSON value is expected at
// the start anyway).
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// What a transfer that failed before any of its body went out has in common with others of its
// kind, for the run's summary. WeChat never saw the message, so a later run may send it again.
std::unexpected<DeliveryFailure> transferFailure(CURLcode result, std::string text) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return failedDelivery(std::string(kCauseWechatUnreachable), std::move(text), Retry::kMayPass);
    case CURLE_PEER_FAILED_VERIFICATION:
      return failedDelivery(std::string(kCauseWechatCertificate), std::move(text), Retry::kMayPass);
    case CURLE_SSL_CONNECT_ERROR:
      return failedDelivery(std::string(kCauseNoTlsToWechat), std::move(text), Retry::kMayPass);
    default:
      return failedDelivery(kNoAnswer, std::move(text), Retry::kMayPass);
  }
}

std::string seconds(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + " s";
}

// Linux's TCP_CLOSE_WAIT (netinet/tcp.h, which cannot stand beside linux/tcp.h): the peer's FIN
// came, and this side has not closed yet.
constexpr std::uint8_t kTcpCloseWait = 8;

// What the kernel says of a connection: how many of the bytes sent the peer acknowledged, how
// many sequence numbers came (the data, and one for the peer's FIN), and whether the peer's FIN
// came.
struct TcpCounts {
  std::uint64_t acknowledged = 0;
  std::uint64_t received = 0;
  bool peerClosed = false;
};

// nullopt when the kernel does not say.
std::optional<TcpCounts> tcpCounts(curl_socket_t fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return TcpCounts{info.tcpi_bytes_acked, info.tcpi_bytes_received,
                   info.tcpi_state == kTcpCloseWait};
}

// "local address:port>peer address:port" of a connected socket, as libcurl names a connection's
// ends to the callback before a request; empty when the socket is not connected.
std::string connectionEnds(curl_socket_t fd) {
  std::string ends;
  for (const bool local : {true, false}) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((local ? ::getsockname(fd, raw, &length) : ::getpeername(fd, raw, &length)) != 0) return {};
    std::array<char, INET6_ADDRSTRLEN> text{};
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
      port = ntohs(v6->sin6_port);
    } else {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
      port = ntohs(v4->sin_port);
    }
    ends += std::string(text.data()) + ":" + std::to_string(port) + (local ? ">" : "");
  }
  return ends;
}

}  // namespace

// One post's handle and what it learns while it runs. A handle serves one post at a time and is
// kept for the next, with its options.
struct WechatHttpsTransport::Post {
  WechatHttpsTransport* transport = nullptr;
  PostId id = 0;
  CurlHandle easy{nullptr, &curl_easy_cleanup};
  std::array<char, CURL_ERROR_SIZE> errorText{};
  bool running = false;
  Done done;

  // The token as read and as the URL carries it: scrubbed from the post's failure texts, dropped
  // when the post ends.
  std::string escapedToken;
  std::string token;
  std::string_view body;    // the request body, kept by the caller until the post ends
  std::string_view unsent;  // the part of the request body libcurl has not taken yet
  std::size_t bodySize = 0;
  HttpAnswer answer;
  bool stoppedOnStatus = false;  // the status was not 200: the body is left unread
  bool stoppedOnLength = false;  // the body passed kMaxAnswerBytes: the rest is left unread
  Clock::time_point queued{};    // when start was called
  Clock::time_point started{};   // when its connect limit starts
  // Its connection found none of the name's addresses reachable and it waits for, or went out
  // with, a fresh answer: a second such failure is its own.
  bool lookedUpAgain = false;
  // Which answer of the shared lookup its handle carries (SharedLookup::answerNumber).
  std::uint64_t answerNumber = 0;
  // The shared lookup's answer this post's handle carries; kept until the post ends, since
  // libcurl reads the list without copying it.
  SharedLookup::Rule resolve;
  // libcurl's own connect time covers TCP and TLS together: the end of the TCP connect is seen
  // on the socket itself, and the request's start by libcurl's call just before it.
  std::optional<Clock::time_point> tcpConnected;
  std::optional<Clock::time_point> answerDue;
  EventLoop::TimerId limit = 0;
  // The connection the request went out on, when it had carried a request before (kept), with
  // how many of the bytes sent on it its peer had acknowledged then, and when it closed.
  curl_socket_t keptSocket = CURL_SOCKET_BAD;
  TcpCounts countsBefore;
  std::optional<TcpCounts> countsAtClose;
  // Sent again on a new connection once already: a second loss of its connection is its own.
  bool sentAgain = false;
  // Its last transfer made a connection or failed: libcurl may have counted a retry on its
  // handle (see renewHandle).
  bool renewHandle = false;
  // Its connection was noted; libcurl's own second try on a new connection is not.
  bool requestNoted = false;

  static curl_socket_t openSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* post = static_cast<Post*>(self);
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
      post->transport->connecting_[fd] = post;
      post->transport->opened_.insert(fd);
    }
    return fd;
  }

  // A connection is closed by whichever post's handle made it, and may outlive its transfer.
  static int closeSocket(void* self, curl_socket_t fd) {
    WechatHttpsTransport* transport = static_cast<Post*>(self)->transport;
    transport->connecting_.erase(fd);
    transport->opened_.erase(fd);
    if (const auto ends = transport->connectionEnds_.find(fd);
        ends != transport->connectionEnds_.end()) {
      transport->socketByEnds_.erase(ends->second);
      transport->connectionEnds_.erase(ends);
    }
    transport->requestsCarried_.erase(fd);
    if (const auto user = transport->keptRequests_.find(fd);
        user != transport->keptRequests_.end()) {
      user->second->countsAtClose = tcpCounts(fd);
      transport->keptRequests_.erase(user);
    }
    transport->loop_.forget(fd);
    return ::close(fd);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* post = static_cast<Post*>(self);
    std::string_view line(data, size * count);
    // A new status line (after a 100 Continue, say) replaces the one before.
    if (line.starts_with("HTTP/")) {
      while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
      const std::size_t blank = line.find(' ');
      post->answer.statusText =
          blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
    }
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* post = static_cast<Post*>(self);
    long status = 0;
    curl_easy_getinfo(post->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      post->stoppedOnStatus = true;
      return 0;  // stops the transfer
    }
    const std::size_t room = kMaxAnswerBytes - post->answer.body.size();
    if (size * count > room) {
      post->answer.body.append(data, room);
      post->stoppedOnLength = true;
      return 0;
    }
    post->answer.body.append(data, size * count);
    return size * count;
  }

  // Hands the request body to libcurl. libcurl sends a request again by itself when a kept
  // connection ends without an answer, rewinding the body; a body given this way, with no means
  // to rewind it, makes that impossible once any of it went out: WeChat may have taken the
  // message, and a second post could reach the follower twice. A request whose body never went
  // out is still sent again on a fresh connection, at no cost.
  static std::size_t onBodyWanted(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* post = static_cast<Post*>(self);
    const std::size_t n = std::min(size * count, post->unsent.size());
    std::copy_n(post->unsent.data(), n, buffer);
    post->unsent.remove_prefix(n);
    return n;
  }

  // Called once the connection is there, made or kept, just before the request goes out: the
  // answer's limit starts, and a kept connection's state is noted.
  static int onRequestReady(void* self, char* peerAddress, char* localAddress, int peerPort,
                            int localPort) {
    auto* post = static_cast<Post*>(self);
    post->answerDue = post->transport->loop_.now() + kWechatAnswerTimeout;
    post->transport->armLimit(*post);
    post->transport->noteConnection(*post, std::string(localAddress) + ":" +
                                               std::to_string(localPort) + ">" + peerAddress + ":" +
                                               std::to_string(peerPort));
    return CURL_PREREQFUNC_OK;
  }

  // True when some of the request's body went out before the transfer failed: WeChat may have
  // acted on it. libcurl refuses to send such a request a second time.
  bool requestWentOut(CURLcode result) const {
    if (result == CURLE_SEND_FAIL_REWIND) return true;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
    return uploaded > 0;
  }

  // When this post's current stage runs out of time, and what to say then: the connection (from
  // the start), the TLS handshake (from the TCP connect) or the answer (from the request).
  struct Limit {
    Clock::time_point at;
    std::string_view cause;
    std::string text;
    Retry retry;  // past the answer's limit, WeChat may have taken the message
  };
  Limit currentLimit() const {
    if (answerDue) {
      return {*answerDue, kNoAnswer,
              "no answer within " + seconds(kWechatAnswerTimeout) +
                  "; the message may have been delivered",
              Retry::kUncertain};
    }
    if (tcpConnected) {
      return {*tcpConnected + kWechatHandshakeTimeout, kCauseNoTlsToWechat,
              "TLS handshake not done within " + seconds(kWechatHandshakeTimeout), Retry::kMayPass};
    }
    return {started + kWechatConnectTimeout, kCauseWechatUnreachable,
            "no connection within " + seconds(kWechatConnectTimeout), Retry::kMayPass};
  }
};

WechatHttpsTransport::WechatHttpsTransport(EventLoop& loop, std::string apiBase)
    : loop_(loop),
      where_("WeChat " + apiBase + ": "),
      sendUrlPrefix_(apiBase + std::string(kSendPath)) {}

std::expected<std::unique_ptr<WechatHttpsTransport>, TransportFailure> WechatHttpsTransport::open(
    EventLoop& loop, std::string apiBase, const HttpsRoute& route, std::size_t capacity) {
  const std::optional<HostAndPort> server = wechatServerOf(apiBase);
  std::unique_ptr<WechatHttpsTransport> transport(
      new WechatHttpsTransport(loop, std::move(apiBase)));
  if (!transport->makePosts(route, capacity)) {
    return failure(TransportFault::kNoHttpClient,
                   std::string("cannot make the HTTP client for the posts to WeChat"));
  }
  // Through a proxy, WeChat's name is the proxy's to look up, and may be known to it alone.
  if (capacity > 1 && route.proxy.empty() && server) {
    transport->sharedName_ = SharedLookup::forServer(*server);
  }
  return transport;
}

bool WechatHttpsTransport::makePosts(const HttpsRoute& route, std::size_t capacity) {
  multi_.reset(curl_multi_init());
  share_.reset(curl_share_init());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  // No "Expect: 100-continue" for larger bodies: it would hold every such post back until the
  // server answers it or a second passes.
  if (headers != nullptr) headers = curl_slist_append(headers, "Expect:");
  headers_.reset(headers);
  if (!multi_ || !share_ || !headers_) return false;
  // A connection made after the first resumes its TLS session: an abbreviated handshake, without
  // the certificate chain checked and signed for again.
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &WechatHttpsTransport::onSocket);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &WechatHttpsTransport::onTimer);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  // One connection a post under way at most, each kept for the next post: HTTP/1.1 carries one
  // request at a time.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(capacity));
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(capacity));

  const std::string userAgentText = userAgent();
  for (PostId id = 0; id < capacity; ++id) {
    auto post = std::make_unique<Post>();
    post->transport = this;
    post->id = id;
    post->easy = makeCurlHandle();
    CURL* easy = post->easy.get();
    if (easy == nullptr) return false;
    // The connect limit there is a backstop only: each stage's limit is a deadline of the loop.
    configureForWechat(easy, route, post->errorText.data());
    curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, post.get());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgentText.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Post::openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, post.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Post::closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, post.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Post::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, post.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Post::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, post.get());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Post::onBodyWanted);
    curl_easy_setopt(easy, CURLOPT_READDATA, post.get());
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Post::onRequestReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, post.get());
    posts_.push_back(std::move(post));
  }
  return true;
}

WechatHttpsTransport::~WechatHttpsTransport() {
  loop_.cancel(curlTimer_);
  loop_.cancel(lookupPoll_);
  loop_.cancel(connectNudge_);
  // Posts still under way are given up; the connections they leave are closed with the multi
  // handle, which goes before the posts whose callbacks it may still call.
  for (const auto& post : posts_) {
    loop_.cancel(post->limit);
    if (post->running) curl_multi_remove_handle(multi_.get(), post->easy.get());
  }
  multi_.reset();
}

void WechatHttpsTransport::start(PostId id, std::string_view token, std::string_view body,
                                 Done done) {
  if (id >= posts_.size()) {
    loop_.defer([done = std::move(done), text = where_ + "no post " + std::to_string(id)] {
      done(failedDelivery("no HTTP client", text, Retry::kMayPass));
    });
    return;
  }
  Post& post = *posts_[id];
  post.done = std::move(done);
  post.queued = loop_.now();
  // The token comes from another process: escaped, it can only ever be the query's one value.
  post.token.assign(token);
  post.escapedToken.clear();
  appendQueryValue(post.escapedToken, token);
  // libcurl keeps a copy of the URL; this one goes at once.
  std::string url = sendUrlPrefix_ + post.escapedToken;
  post.body = body;
  post.unsent = body;
  post.bodySize = body.size();
  post.answer = HttpAnswer{};
  post.stoppedOnStatus = false;
  post.stoppedOnLength = false;
  post.tcpConnected.reset();
  post.answerDue.reset();
  post.errorText[0] = '\0';
  if (post.renewHandle) renewHandle(post);
  CURL* easy = post.easy.get();
  if (post.lookedUpAgain && !sharedName_) {
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, kNameKeptSeconds);
  }
  if (post.sentAgain) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
  post.lookedUpAgain = false;
  post.sentAgain = false;
  post.requestNoted = false;
  post.countsAtClose.reset();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  wipe(url);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Posts wait in the queue only while an admission is due.
  const bool admissionDue = !waiting_.empty();
  waiting_.push_back(id);
  if (!admissionDue) loop_.defer([this] { admit(); });
}

// A few posts join libcurl each turn of the loop, the rest at the next turns: when many start at
// once, each needing a new connection and its TLS handshake, the handshakes begun earlier go on
// between them, so that the first posts go out while the last connections are still being made,
// instead of every post waiting for every handshake. A turn costs nothing when no descriptor is
// ready, so a real network's round trips are not waited for.
void WechatHttpsTransport::admit() {
  if (sharedName_ && !waiting_.empty() && !nameAnswered()) return;
  for (std::size_t admitted = 0; admitted < kAdmittedPerTurn && !waiting_.empty(); ++admitted) {
    Post& post = *posts_[waiting_.front()];
    waiting_.pop_front();
    // A post that waited for the name's answer has waited part of its connect limit, and one
    // that tries again after a fresh lookup keeps its limit.
    if (!post.lookedUpAgain && !post.sentAgain) {
      post.started = sharedName_ ? post.queued : loop_.now();
    }
    if (resolveRule_) {
      post.answerNumber = sharedName_->answerNumber();
      post.resolve = resolveRule_;
      curl_easy_setopt(post.easy.get(), CURLOPT_RESOLVE, post.resolve.get());
    }
    if (const CURLMcode added = curl_multi_add_handle(multi_.get(), post.easy.get());
        added != CURLM_OK) {
      finish(post, failedDelivery("no HTTP client", curl_multi_strerror(added), Retry::kMayPass));
      continue;
    }
    post.running = true;
    armLimit(post);
    armConnectNudge();
  }
  if (!waiting_.empty()) loop_.defer([this] { admit(); });
}

bool WechatHttpsTransport::nameAnswered() {
  std::optional<std::expected<SharedLookup::Rule, std::string>> rule = sharedName_->rule();
  if (rule && *rule) {
    resolveRule_ = std::move(**rule);
    return true;
  }
  if (rule) {
    // Every post waiting for the lookup shares its answer, a failure too; the next post to
    // start starts another lookup.
    while (!waiting_.empty()) {
      Post& post = *posts_[waiting_.front()];
      waiting_.pop_front();
      finish(post,
             failedDelivery(std::string(kCauseWechatUnreachable), rule->error(), Retry::kMayPass));
    }
    return false;
  }
  const Clock::time_point now = loop_.now();
  std::erase_if(waiting_, [&](PostId id) {
    Post& post = *posts_[id];
    if (now < post.queued + kWechatConnectTimeout) return false;
    finish(post, failedDelivery(std::string(kCauseWechatUnreachable),
                                "no connection within " + seconds(kWechatConnectTimeout) +
                                    ": the name was not looked up in time",
                                Retry::kMayPass));
    return true;
  });
  if (lookupPoll_ == 0 && !waiting_.empty()) {
    lookupPoll_ = loop_.at(now + kLookupPoll, [this] {
      lookupPoll_ = 0;
      admit();
    });
  }
  return false;
}

void WechatHttpsTransport::finish(Post& post, Answer answer) {
  if (!answer) {
    DeliveryFailure& failed = answer.error();
    failed.text.insert(0, where_);
    replaceAll(failed.text, post.token, "********");
    replaceAll(failed.text, post.escapedToken, "********");
  }
  long connections = 0;
  curl_easy_getinfo(post.easy.get(), CURLINFO_NUM_CONNECTS, &connections);
  post.renewHandle = connections > 0 || !answer;
  Done done = std::move(post.done);
  release(post);
  // The caller hears of it from the loop, so that its next post never starts inside libcurl's
  // bookkeeping of this one.
  loop_.defer(
      [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

void WechatHttpsTransport::release(Post& post) {
  // Removing a handle whose transfer is under way ends the transfer; libcurl closes its
  // connection, which cannot carry another request halfway through this one.
  if (post.running) curl_multi_remove_handle(multi_.get(), post.easy.get());
  post.running = false;
  loop_.cancel(post.limit);
  forgetKeptSocket(post);
  // No token outlives the post that carried it.
  wipe(post.token);
  wipe(post.escapedToken);
  post.unsent = {};
  curl_easy_setopt(post.easy.get(), CURLOPT_RESOLVE, nullptr);
  post.resolve.reset();
  post.done = nullptr;
}

WechatTransport::Progress WechatHttpsTransport::progress(PostId id) const {
  if (id >= posts_.size() || !posts_[id]->done) return Progress::kAnswered;
  const Post& post = *posts_[id];
  // A body libcurl has taken counts as gone out, sent or not: the safe side of the doubt.
  const bool taken = post.unsent.size() < post.bodySize;
  return taken || (post.running && post.requestWentOut(CURLE_OK)) ? Progress::kBodyOut
                                                                  : Progress::kUnsent;
}

void WechatHttpsTransport::cancel(PostId id) {
  if (id >= posts_.size()) return;
  Post& post = *posts_[id];
  if (!post.done) return;
  std::erase(waiting_, id);
  release(post);
}

void WechatHttpsTransport::collectFinishedTransfers() {
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Post* post = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &post);
    if (post == nullptr || !post->running) continue;
    const CURLcode result = message->data.result;
    const bool stoppedOnPurpose =
        result == CURLE_WRITE_ERROR && (post->stoppedOnStatus || post->stoppedOnLength);
    if (result != CURLE_OK && !stoppedOnPurpose) {
      std::string detail = curlFailureText(result, post->errorText.data());
      if (neverReachedWechat(*post, result) && sendAgain(*post)) continue;
      if (post->requestWentOut(result)) {
        finish(*post, failedDelivery(kNoAnswer,
                                     std::string(kNoAnswer) +
                                         "; the message may have been delivered (" + detail + ")",
                                     Retry::kUncertain));
      } else if (!lostBeforeRequest(*post, result) || !lookUpAgain(*post)) {
        finish(*post, transferFailure(result, std::move(detail)));
      }
      continue;
    }
    curl_easy_getinfo(post->easy.get(), CURLINFO_RESPONSE_CODE, &post->answer.status);
    finish(*post, std::move(post->answer));
  }
}

void WechatHttpsTransport::act(curl_socket_t fd, int mask) {
  int running = 0;
  if (const CURLMcode acted = curl_multi_socket_action(multi_.get(), fd, mask, &running);
      acted != CURLM_OK) {
    // libcurl's own state is in doubt: every post under way ends, none is sent again.
    for (const auto& post : posts_) {
      if (post->running) {
        finish(*post, failedDelivery(kNoAnswer, curl_multi_strerror(acted), Retry::kUncertain));
      }
    }
    return;
  }
  collectFinishedTransfers();
}

void WechatHttpsTransport::onReady(curl_socket_t fd, std::uint32_t events) {
  if (const auto found = connecting_.find(fd); found != connecting_.end()) {
    if (std::string ends = connectionEnds(fd); !ends.empty()) {
      Post& post = *found->second;
      connecting_.erase(found);
      socketByEnds_[ends] = fd;
      connectionEnds_[fd] = std::move(ends);
      if (post.running && !post.tcpConnected && !post.answerDue) {
        post.tcpConnected = loop_.now();
        armLimit(post);
      }
    }
  }
  int mask = 0;
  if ((events & EPOLLIN) != 0) mask |= CURL_CSELECT_IN;
  if ((events & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) mask |= CURL_CSELECT_ERR;
  act(fd, mask);
}

// Whether `post`'s connection failed, or was cut, before its request went out (libcurl calls
// onRequestReady just before it sends one): no address reachable, or a connection reset during
// its TLS handshake, as by a server that stopped with connections waiting to be taken. A
// certificate refused is no such failure: another lookup would not change it.
bool WechatHttpsTransport::lostBeforeRequest(const Post& post, CURLcode result) {
  if (post.answerDue) return false;
  return result == CURLE_COULDNT_CONNECT || result == CURLE_SSL_CONNECT_ERROR ||
         result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR || result == CURLE_GOT_NOTHING;
}

// The name's answer may be an earlier one, kept by libcurl or shared by the connections, and the
// server may have moved since: the post waits for a fresh answer and tries its addresses once
// more, within its connect limit. Nothing of it went out. The connections that failed together
// on one answer ask for one lookup between them. Only a second failure is the post's own, so
// that a moved server counts as no failure at all, while one that cannot be reached at any
// address still fails every post.
bool WechatHttpsTransport::lookUpAgain(Post& post) {
  if (post.lookedUpAgain || loop_.now() >= post.started + kWechatConnectTimeout) {
    if (sharedName_) sharedName_->markFailed(post.answerNumber);
    return false;
  }
  post.lookedUpAgain = true;
  curl_multi_remove_handle(multi_.get(), post.easy.get());
  post.running = false;
  loop_.cancel(post.limit);
  curl_easy_setopt(post.easy.get(), CURLOPT_RESOLVE, nullptr);
  post.resolve.reset();
  if (sharedName_) {
    sharedName_->markFailed(post.answerNumber);
  } else {
    // libcurl's own cache of the name is passed over for this post only.
    curl_easy_setopt(post.easy.get(), CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  }
  const bool admissionDue = !waiting_.empty();
  waiting_.push_front(post.id);
  if (!admissionDue) loop_.defer([this] { admit(); });
  return true;
}

void WechatHttpsTransport::noteConnection(Post& post, const std::string& ends) {
  if (post.requestNoted) return;
  post.requestNoted = true;
  const auto connection = socketByEnds_.find(ends);
  if (connection == socketByEnds_.end()) return;
  const curl_socket_t fd = connection->second;
  if (requestsCarried_[fd]++ == 0) return;
  const std::optional<TcpCounts> counts = tcpCounts(fd);
  if (!counts) return;
  post.keptSocket = fd;
  post.countsBefore = *counts;
  keptRequests_[fd] = &post;
}

void WechatHttpsTransport::forgetKeptSocket(Post& post) {
  if (post.keptSocket == CURL_SOCKET_BAD) return;
  if (const auto user = keptRequests_.find(post.keptSocket);
      user != keptRequests_.end() && user->second == &post) {
    keptRequests_.erase(user);
  }
  post.keptSocket = CURL_SOCKET_BAD;
}

// libcurl sends a request again on a new connection when a kept one ended before any byte of the
// answer came, but cannot rewind a body it already sent (and the error's words are then those of
// the first failure, "Recv failure: Connection reset by peer"). Whether WeChat could have taken
// the message is decided here, on what the connection's TCP says, never on a guess:
// - no byte of the body went out on it: WeChat cannot act on a post without its body;
// - or WeChat's side closed the kept connection in good order (its FIN had come before the
//   request went out, or came after it with no other byte) without acknowledging any byte of
//   the request: the FIN acknowledges everything its host had received, and a host whose
//   server still read would have acknowledged the request, so the request reached it only after
//   its server had closed the connection, and no server read it. A server that read the request
//   and then reset the connection (no FIN) is not told apart from one that closed it with the
//   request unread, and stays in doubt.
// Anything else (an answer begun, an acknowledged request, a new connection, a kernel that does
// not say) stays in doubt.
bool WechatHttpsTransport::neverReachedWechat(const Post& post, CURLcode result) const {
  if (post.sentAgain || post.keptSocket == CURL_SOCKET_BAD) return false;
  if (post.answer.body.size() > 0 || !post.answer.statusText.empty()) return false;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(post.easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
  const bool bodyWentOut = result == CURLE_SEND_FAIL_REWIND || uploaded > 0;
  const bool connectionLost = result == CURLE_SEND_FAIL_REWIND || result == CURLE_SEND_ERROR ||
                              result == CURLE_RECV_ERROR || result == CURLE_GOT_NOTHING;
  if (!connectionLost) return false;
  if (!bodyWentOut) return true;
  if (!post.countsAtClose || post.countsAtClose->acknowledged != post.countsBefore.acknowledged) {
    return false;
  }
  // WeChat's FIN had come before the request went out (after a close_notify, say, which libcurl
  // takes for a sign of life), or it came after, with no other byte.
  const std::uint64_t finAfter = post.countsBefore.peerClosed ? 0 : 1;
  return post.countsAtClose->received == post.countsBefore.received + finAfter;
}

// Sends the post once more, on a new connection, its body from the start.
bool WechatHttpsTransport::sendAgain(Post& post) {
  curl_multi_remove_handle(multi_.get(), post.easy.get());
  post.running = false;
  loop_.cancel(post.limit);
  forgetKeptSocket(post);
  renewHandle(post);
  post.sentAgain = true;
  post.requestNoted = false;
  post.countsAtClose.reset();
  post.unsent = post.body;
  post.answer = HttpAnswer{};
  post.tcpConnected.reset();
  post.answerDue.reset();
  post.errorText[0] = '\0';
  post.started = loop_.now();
  curl_easy_setopt(post.easy.get(), CURLOPT_FRESH_CONNECT, 1L);
  const bool admissionDue = !waiting_.empty();
  waiting_.push_front(post.id);
  if (!admissionDue) loop_.defer([this] { admit(); });
  return true;
}

// libcurl (7.88) counts the times it sent a request again after a kept connection died over every
// transfer of a handle, never from zero for a new transfer, and gives up for good after five
// ("Connection died, tried 5 times before giving up"), which a long run on kept connections
// reaches. A handle whose transfer may have counted one (it made a connection, or failed) is
// replaced by a copy of its options, with nothing counted.
void WechatHttpsTransport::renewHandle(Post& post) {
  post.renewHandle = false;
  if (CurlHandle fresh(curl_easy_duphandle(post.easy.get()), &curl_easy_cleanup); fresh) {
    // A copy shares nothing: the TLS sessions are shared again.
    curl_easy_setopt(fresh.get(), CURLOPT_SHARE, share_.get());
    post.easy = std::move(fresh);
  }
}

void WechatHttpsTransport::armConnectNudge() {
  if (connectNudge_ != 0) return;
  connectNudge_ = loop_.at(loop_.now() + kConnectNudge, [this] { nudgeConnects(); });
}

bool WechatHttpsTransport::anyTcpConnectUnderWay() const {
  return std::ranges::any_of(posts_, [](const std::unique_ptr<Post>& post) {
    return post->running && !post->tcpConnected && !post->answerDue;
  });
}

void WechatHttpsTransport::nudgeConnects() {
  connectNudge_ = 0;
  if (!anyTcpConnectUnderWay()) return;
  int running = 0;
  // The one call that has libcurl look at every transfer, whatever its timers, and tell the
  // sockets it watches after: what its own blocking loop does by waking every second. Declared
  // deprecated in favour of curl_multi_socket_action, which looks only at the transfers whose
  // socket or timer is due, the very thing missing here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const CURLMcode acted = curl_multi_socket_all(multi_.get(), &running);
#pragma GCC diagnostic pop
  if (acted == CURLM_OK) collectFinishedTransfers();
  armConnectNudge();
}

void WechatHttpsTransport::armLimit(Post& post) {
  loop_.cancel(post.limit);
  post.limit = loop_.at(post.currentLimit().at, [this, &post] { onLimit(post); });
}

void WechatHttpsTransport::onLimit(Post& post) {
  post.limit = 0;
  if (!post.running) return;
  Post::Limit limit = post.currentLimit();
  if (loop_.now() < limit.at) {
    armLimit(post);
    return;
  }
  if (limit.cause == kCauseWechatUnreachable && sharedName_) {
    sharedName_->markFailed(post.answerNumber);
  }
  finish(post, failedDelivery(std::string(limit.cause), std::move(limit.text), limit.retry));
}

int WechatHttpsTransport::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* transport = static_cast<WechatHttpsTransport*>(self);
  // libcurl stops watching a kept connection between two requests, and watches it for the same
  // events again at the next: resting it spares the kernel two calls a post. A descriptor the
  // transport will not see closed (the name resolver's) is let go, since its number may soon
  // name another one that must join the kernel's set afresh.
  if (what == CURL_POLL_REMOVE) {
    if (transport->opened_.contains(fd)) {
      transport->loop_.rest(fd);
    } else {
      transport->loop_.unwatch(fd);
    }
    return 0;
  }
  const std::uint32_t events =
      ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
  transport->loop_.watch(fd, events,
                         [transport, fd](std::uint32_t ready) { transport->onReady(fd, ready); });
  return 0;
}

int WechatHttpsTransport::onTimer(CURLM*, long milliseconds, void* self) {
  auto* transport = static_cast<WechatHttpsTransport*>(self);
  transport->loop_.cancel(transport->curlTimer_);
  if (milliseconds >= 0) {
    transport->curlTimer_ = transport->loop_.at(
        transport->loop_.now() + std::chrono::milliseconds(milliseconds), [transport] {
          transport->curlTimer_ = 0;
          transport->act(CURL_SOCKET_TIMEOUT, 0);
        });
  }
  return 0;
}

}  // namespace notifier
