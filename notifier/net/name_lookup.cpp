/*
 * Resolves one server's host and port to socket addresses without letting the resolver block the
 * caller past its deadline. The non-blocking step answers from the kept addresses, then by parsing
 * the host as a numeric address, and last through a background lookup that it starts or polls. The
 * blocking call repeats that step, sleeping between rounds until the answer, a stop or the
 * deadline. The lookup under way belongs to the object, so it survives a wait that gave up.
 * Nothing here locks the shared state.
 */
#include "notifier/net/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <utility>

namespace notifier {
namespace {

using Clock = std::chrono::steady_clock;

// gai_suspend cannot watch a descriptor: a wait that a stop may end is cut into slices this long.
constexpr std::chrono::milliseconds kStopSlice{100};

struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

std::vector<SocketAddress> addressesOf(const addrinfo* list) {
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // The copy below goes into a fixed sockaddr_storage, so an entry that would overrun it is left
    // out.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  return addresses;
}

std::string lookupFailure(const HostAndPort& server, std::string_view reason) {
  return "cannot look up " + server.host + ": " + std::string(reason);
}

}  // namespace

// Any family other than AF_INET6 is read as IPv4. The port is stored in network byte order, hence
// ntohs.
std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  std::string text;
  std::uint16_t port = 0;
  if (family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    text.append("[").append(host).append("]");
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    text.append(host);
  }
  return text.append(":").append(std::to_string(port));
}

// One lookup handed to the C library's asynchronous resolver. Its fields are read and written by
// the resolver's own thread until the lookup is done or cancelled, so they stay where they are
// until then.
struct ServerAddresses::Lookup {
  std::string name;
  std::string service;
  addrinfo hints = streamHints(AI_NUMERICSERV);
  gaicb control{};
  // The resolver calls take an array of request pointers; this one points into the object itself,
  // another reason it must not be moved or copied.
  gaicb* list[1] = {&control};
};

ServerAddresses::ServerAddresses(HostAndPort server) : server_(std::move(server)) {}

ServerAddresses::~ServerAddresses() {
  if (!pending_) return;
  // The lookup's memory may be freed only once the resolver has let go of it, so the outcome of
  // the cancel decides what happens to it.
  const int cancelled = gai_cancel(&pending_->control);
  if (cancelled == EAI_NOTCANCELED) {
    // The resolver's thread still writes into the lookup; it is left to the process's end.
    static_cast<void>(pending_.release());
    return;
  }
  // The lookup had already finished but no call collected its answer, so the address list is still
  // owned here.
  if (cancelled == EAI_ALLDONE) freeaddrinfo(pending_->control.ar_result);
}

std::optional<std::expected<std::vector<SocketAddress>, std::string>> ServerAddresses::tryGet() {
  // Stale addresses stay in `known_` but are not handed out; a new answer replaces them.
  if (!stale_ && !known_.empty()) return known_;

  // An address needs no resolver, and no wait.
  const std::string service = std::to_string(server_.port);
  const addrinfo numericHints = streamHints(AI_NUMERICHOST | AI_NUMERICSERV);
  addrinfo* found = nullptr;
  if (getaddrinfo(server_.host.c_str(), service.c_str(), &numericHints, &found) == 0) {
    const AddressList numeric(found);
    known_ = addressesOf(numeric.get());
    stale_ = false;
    return known_;
  }

  // A lookup left by an earlier call is polled instead of starting a second. The request points at
  // strings and hints inside the heap-allocated Lookup, so moving the unique_ptr into `pending_`
  // leaves those pointers valid.
  if (!pending_) {
    auto lookup = std::make_unique<Lookup>();
    lookup->name = server_.host;
    lookup->service = service;
    lookup->control.ar_name = lookup->name.c_str();
    lookup->control.ar_service = lookup->service.c_str();
    lookup->control.ar_request = &lookup->hints;
    if (const int rc = getaddrinfo_a(GAI_NOWAIT, lookup->list, 1, nullptr); rc != 0) {
      return std::unexpected(lookupFailure(server_, gai_strerror(rc)));
    }
    pending_ = std::move(lookup);
  }
  const int state = gai_error(&pending_->control);
  if (state == EAI_INPROGRESS) return std::nullopt;

  // The list is taken over before the reset, since destroying the Lookup does not free it.
  // Clearing `pending_` on failure too lets the next call start a new lookup, as `stale_` is still
  // set.
  const AddressList answer(pending_->control.ar_result);
  pending_.reset();
  if (state != 0) {
    return std::unexpected(lookupFailure(server_, gai_strerror(state)));
  }
  std::vector<SocketAddress> addresses = addressesOf(answer.get());
  if (addresses.empty()) return std::unexpected(lookupFailure(server_, "no address"));
  known_ = std::move(addresses);
  stale_ = false;
  return known_;
}

std::expected<std::vector<SocketAddress>, std::string> ServerAddresses::get(
    Clock::time_point deadline, const StopRequest& stop) {
  // Fixed before the loop so that the timeout message gives the whole wait, not what is left of
  // it. A deadline already past is reported as 0 ms.
  const auto waited = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  for (;;) {
    // Asked before the stop and the deadline, so an answer that is ready is returned even when
    // time has run out.
    if (auto answer = tryGet()) return std::move(*answer);
    // The lookup goes on in the background; a later caller picks its answer up.
    if (stop.asked()) return std::unexpected(lookupFailure(server_, "stopped"));
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return std::unexpected(lookupFailure(
          server_,
          "no answer within " + std::to_string(std::max<long>(waited.count(), 0)) + " ms"));
    }
    if (stop.requested) left = std::min<Clock::duration>(left, kStopSlice);
    // timespec wants whole seconds and the remainder apart: 1250 ms becomes 1 s and 250000000 ns.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
    const timespec wait{.tv_sec = seconds.count(),
                        .tv_nsec = std::chrono::nanoseconds(left - seconds).count()};
    // `pending_` is set here, because tryGet returns nullopt only with a lookup under way. The
    // result is not needed: whatever ended the wait, the next round checks the answer, the stop
    // and the time again.
    gai_suspend(pending_->list, 1, &wait);
  }
}

}  // namespace notifier
