// name_resolver.h on Linux: glibc's asynchronous getaddrinfo_a. Its own
// helper threads run the lookup; we wait for the completion notice or the
// token, whichever comes first. A request abandoned by its caller keeps its
// state alive until glibc reports it done (or until gai_cancel takes it back
// before it started), so nothing glibc still writes to is ever freed early.
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/cancel.h"
#include "platform/name_resolver.h"
#include "platform/resolved_addresses.h"

namespace platform {

namespace {

struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;

  ~Lookup() {
    if (request.ar_result) freeaddrinfo(request.ar_result);
  }
};

// glibc calls this on a thread of its own once the request has finished. It
// holds the notifier's reference, so the request outlives a caller that has
// gone away.
void lookupFinished(union sigval value) {
  std::unique_ptr<std::shared_ptr<Lookup>> ref(static_cast<std::shared_ptr<Lookup>*>(value.sival_ptr));
  Lookup& l = **ref;
  {
    std::lock_guard lock(l.mu);
    l.done = true;
  }
  l.cv.notify_all();
}

// (EAI_SYSTEM's errno belongs to glibc's helper thread and is not ours to
// read, so the generic text stands for it.)
base::Error lookupError(const std::string& host, int code) {
  return base::errorf("não foi possível resolver o nome %s: %s", host.c_str(), gai_strerror(code));
}

using detail::addressesOf;

// An address literal is its own answer: getaddrinfo with AI_NUMERICHOST
// never touches the network, so it runs here, without a helper thread per
// attempt (a link retrying against an IP address after every failed
// attempt would start one each time). nullopt when `host` is not a literal.
std::optional<std::vector<IpAddress>> literalAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  auto out = addressesOf(list);
  freeaddrinfo(list);
  return out;
}

}  // namespace

base::Result<std::vector<IpAddress>> lookupHostAddresses(std::string_view host, std::stop_token token) {
  if (token.stop_requested()) return std::unexpected(base::stopError(token));
  // glibc reads "127.1" or "010" parts as numbers too (inet_aton), and a
  // name lookup of such a text would be no better.
  if (auto form = checkIPv4Form(host); !form) return std::unexpected(form.error());

  auto lookup = std::make_shared<Lookup>();
  lookup->host.assign(host);
  if (auto literal = literalAddress(lookup->host)) return *std::move(literal);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_request = &lookup->hints;

  auto* notifierRef = new std::shared_ptr<Lookup>(lookup);
  sigevent notify{};
  notify.sigev_notify = SIGEV_THREAD;
  notify.sigev_notify_function = lookupFinished;
  notify.sigev_value.sival_ptr = notifierRef;

  gaicb* list[1] = {&lookup->request};
  const int started = getaddrinfo_a(GAI_NOWAIT, list, 1, &notify);
  if (started != 0) {
    delete notifierRef;  // never queued, so never notified
    return std::unexpected(lookupError(lookup->host, started));
  }

  {
    std::unique_lock lock(lookup->mu);
    lookup->cv.wait(lock, token, [&] { return lookup->done; });
    if (!lookup->done) {
      lock.unlock();
      // Taken back before a helper thread picked it up: glibc will never
      // notify, so the notifier's reference is ours to drop. Otherwise the
      // notice still comes and releases it.
      if (gai_cancel(&lookup->request) == EAI_CANCELED) delete notifierRef;
      return std::unexpected(base::stopError(token));
    }
  }

  const int code = gai_error(&lookup->request);
  if (code != 0) return std::unexpected(lookupError(lookup->host, code));

  return addressesOf(lookup->request.ar_result);
}

}  // namespace platform
