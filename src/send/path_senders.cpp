/*
 * Keeps two network paths fed with the same muxed frames. Each path has a thread that connects,
 * drains its own queue into its socket, and after a failure pauses and connects again. The
 * session's thread waits in waitFirstUp, then hands frames to offer and asks allDown whether to go
 * on. The threads report through tell, which changes the shared state under mu_ and wakes the
 * waiter, while the queues carry the frames without that lock.
 */
#include "send/path_senders.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "core/link_runner.h"

namespace send {

PathSenders::PathSenders(transport::NativeAudio& native, transport::AudioServer& server, std::stop_token token,
                         PathSendersArgs args, SendLink& link)
    : native_(native), server_(server), args_(std::move(args)), link_(link), stop_(std::move(token)) {
  // The tasks hold references into paths_, which works because the array is a member and the
  // object cannot be copied. They start here, after the members they use are constructed.
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    tasks_[i] = std::jthread([this, &path = paths_[i]] { run(stop_.token(), path); });
  }
}

PathSenders::~PathSenders() {
  stop_.cancel();
  // Joined by hand, before the clears below: a task still running could publish its record again
  // after it was cleared.
  for (auto& task : tasks_) {
    if (task.joinable()) task.join();
  }
  // Each socket is closed: the link has no paths to show until the next attempt.
  link_.paths.clear();
  link_.srt.clear();
}

base::Status PathSenders::waitFirstUp(std::stop_token token) {
  std::unique_lock lock(mu_);
  // The wait gives false only when the token stopped with neither condition met. A path that
  // connected counts even if it has dropped since, because everUp_ is never set back.
  const bool settled = changed_.wait(lock, token, [this] {
    return everUp_ || std::ranges::all_of(paths_, [](const Path& p) { return p.failed.load(); });
  });
  if (!settled) return std::unexpected(base::stopError(token));
  if (everUp_) return {};
  // Path A's error is preferred even when path B failed later.
  return std::unexpected(errorA_.value_or(lastError_.value_or(base::Error(args_.texts.connectFailed))));
}

void PathSenders::offer(std::span<const std::uint8_t> frame) {
  for (Path& path : paths_) {
    // A path that is down takes nothing: what it would hold is stale by the
    // time it connects again.
    if (!path.up.load()) continue;
    Packet copy(frame.begin(), frame.end());
    if (path.queue.trySend(std::move(copy))) continue;
    (void)path.queue.tryReceive();
    (void)path.queue.trySend(std::move(copy));
  }
}

std::optional<base::Error> PathSenders::allDown() {
  if (std::ranges::any_of(paths_, [](const Path& p) { return p.up.load(); })) return std::nullopt;
  // tell changes up and lastError_ under this lock, so the second look and the error returned
  // belong together. Before the first connection the answer is nothing, since that case is
  // waitFirstUp's.
  std::lock_guard lock(mu_);
  // A path that failed and another that came up in the meantime: still up.
  if (!everUp_ || std::ranges::any_of(paths_, [](const Path& p) { return p.up.load(); })) return std::nullopt;
  return lastError_.value_or(base::Error(args_.sendFailed));
}

bool PathSenders::firstUp(const Path& path) const {
  // Array order decides: path B owns the sample only while path A is down.
  for (const Path& p : paths_) {
    if (p.up.load()) return &p == &path;
  }
  return false;
}

void PathSenders::tell(Path& path, bool up, const std::optional<base::Error>& error) {
  {
    std::lock_guard lock(mu_);
    path.up.store(up);
    if (up) {
      everUp_ = true;
    } else {
      path.failed.store(true);
      lastError_ = error;
      if (path.id == core::PathId::a) errorA_ = error;
    }
  }
  changed_.notify_all();
}

void PathSenders::run(std::stop_token token, Path& path) {
  core::PathOutageLog outage(args_.logDir, args_.logPrefix, path.id);
  int64_t sent = 0;  // messages this path sent, over the attempt
  std::optional<core::SrtStats> sample;
  // Reads path.up and the outage log as they stand, so it is called after both have been updated.
  const auto publish = [&] {
    link_.paths.publish(path.id, core::PathSnapshot{.path = path.id,
                                                    .up = path.up.load(),
                                                    .downSinceMS = outage.downSinceMS(),
                                                    .srt = sample,
                                                    .packetsFirst = sent,
                                                    .packetsDuplicate = 0});
  };
  publish();  // the link shows both paths from its first attempt on

  while (!token.stop_requested()) {
    auto caller = transport::SrtCaller::open(
        native_, server_, token,
        {.direction = transport::SrtDirection::sending, .id = args_.id, .latency = args_.latency,
         .lookup = transport::ServerLookup::system, .texts = args_.texts, .path = path.id});
    // Checked before the result, so a stop during the connection is not recorded as a path
    // failure.
    if (token.stop_requested()) return;
    if (!caller) {
      outage.down(base::unixMillis(), caller.error().text);
      tell(path, false, caller.error());
      publish();
      if (!base::sleepFor(token, core::kRetryPause)) return;
      continue;
    }

    // Frames offered before the connection are not this path's to send.
    while (path.queue.tryReceive()) {
    }
    outage.up(base::unixMillis());
    // Only after the queue is drained, because offer starts filling it once up is set.
    tell(path, true, std::nullopt);
    publish();

    bool broke = false;
    while (!broke) {
      if (auto s = caller->sampleIfDue(base::unixMillis())) {
        sample = s;
        if (firstUp(path)) link_.srt.publish(*s);
        publish();
      }
      // Blocks until a frame or a stop, so the sample above is looked at once per frame.
      auto next = path.queue.receive(token);
      if (!next.value) return;  // stopped; the caller closes its socket
      const std::span<const std::uint8_t> bytes = *next.value;
      // A frame longer than one payload is cut: two and a half payloads go out as three messages,
      // the last one half full. A failed message drops the rest of its frame.
      for (std::size_t off = 0; off < bytes.size() && !broke; off += transport::kSrtLivePayloadSize) {
        const std::size_t len = std::min<std::size_t>(transport::kSrtLivePayloadSize, bytes.size() - off);
        if (caller->sendMessage(bytes.subspan(off, len))) {
          ++sent;
        } else {
          broke = true;
        }
      }
    }
    caller->close();
    // The figures belonged to the closed socket, so the down record carries none.
    sample.reset();
    const base::Error error(args_.sendFailed);
    outage.down(base::unixMillis(), error.text);
    tell(path, false, error);
    publish();
    if (!base::sleepFor(token, core::kRetryPause)) return;
  }
}

}  // namespace send
