/*
 * Receives one audio stream over two SRT paths and merges them into a single sequence of messages.
 * Each path has a task that connects, receives and reconnects, and hands its messages to offer(),
 * where a time-limited window of content hashes tells a first arrival from the other path's copy.
 * First arrivals go into the merged_ queue, which the reader task of networkAudioInput drains
 * through receiveMessage(). mu_ guards the state of both paths; offerMu_ guards the window and the
 * order of the queue, and is taken before mu_ when both are needed. openTwoPathInput() builds the
 * input only after a path has come up.
 */
#include "receive/path_merge.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/clock.h"
#include "core/link_runner.h"

namespace receive {

std::int64_t mergeWindowMS(core::Latency latency) { return latency.ms() + kMergeMarginMS; }

std::uint64_t messageHash(std::span<const std::uint8_t> message) {
  // MurmurHash64A: every input bit reaches every output bit, eight bytes a
  // step; plenty for telling apart the few hundred messages of a window.
  constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  std::uint64_t h = 0x5bd1e9955bd1e995ULL ^ (message.size() * m);
  std::size_t at = 0;
  for (; at + 8 <= message.size(); at += 8) {
    std::uint64_t k = 0;
    std::memcpy(&k, message.data() + at, 8);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  if (at < message.size()) {
    // The last 1 to 7 bytes, lowest first: of 11 bytes, bytes 8, 9 and 10 are shifted by 0, 8 and
    // 16 bits.
    for (std::size_t i = message.size() - at; i-- > 0;) h ^= static_cast<std::uint64_t>(message[at + i]) << (8 * i);
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// At least one slot, because every index is taken modulo the ring's size.
PathMergeWindow::PathMergeWindow(std::int64_t windowMS, std::size_t capacity)
    : windowMS_(windowMS), ring_(std::max<std::size_t>(capacity, 1)) {}

// Entries lie in order of arrival, so the loop can stop at the first one still young enough. With
// a window of 500 ms, an entry from 1000 stays at 1500 and goes at 1501.
void PathMergeWindow::expire(std::int64_t nowMS) {
  while (count_ > 0 && nowMS - ring_[head_].atMS > windowMS_) {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
}

// A path never matches an entry that already carries its own bit, so content repeated in the
// stream survives. If path 0 brings X twice, both are first and take two entries; path 1's two
// copies of X then match the older and the newer entry in turn.
PathMergeWindow::Verdict PathMergeWindow::admit(std::size_t path, std::span<const std::uint8_t> message,
                                                std::int64_t nowMS, bool standby) {
  expire(nowMS);
  const std::uint64_t hash = messageHash(message);
  const auto length = static_cast<std::uint32_t>(message.size());
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << path);
  // The oldest message passed on with this content that this path has not
  // matched yet: this one is its copy.
  for (std::size_t i = 0; i < count_; ++i) {
    Passed& p = ring_[(head_ + i) % ring_.size()];
    if (p.hash == hash && p.length == length && (p.matched & bit) == 0) {
      p.matched |= bit;
      ++duplicates_[path];
      return Verdict::duplicate;
    }
  }
  // Decided after the search, so a standby path still marks copies. Its unmatched message is not
  // recorded, which leaves the other path's later arrival of it to count as first.
  if (standby) return Verdict::standby;
  if (count_ == ring_.size()) {  // full: the oldest goes first
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  // The slot after the newest entry: with 4 slots, head_ 3 and count_ 2, that is slot 1.
  ring_[(head_ + count_) % ring_.size()] = Passed{hash, length, nowMS, bit};
  ++count_;
  ++first_[path];
  return Verdict::first;
}

}  // namespace receive

// ---- the two paths as one input ---------------------------------------------

namespace receive {

namespace {

core::PathId pathId(std::size_t path) { return core::kAllPaths[path]; }

}  // namespace

// The window is sized from paths_ because the parameter has been moved from by then. The tasks
// start in the body, once the members they use are set up.
PathMergeSource::PathMergeSource(transport::NativeAudio& native, MergedPaths paths, std::stop_token parent,
                                 PathHook onPath)
    : native_(native),
      paths_(std::move(paths)),
      onPath_(std::move(onPath)),
      ctx_(std::move(parent)),
      window_(mergeWindowMS(paths_.latency)) {
  for (std::size_t p = 0; p < kMergePaths; ++p) {
    tasks_[p] = std::jthread([this, p] { pathTask(p, ctx_.token()); });
  }
}

void PathMergeSource::close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return;
  closed_ = true;
  // Cancel comes before the joins, since the tasks loop until stopped; the queue is closed only
  // when neither task can send any more.
  ctx_.cancel();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  merged_.close();
}

// One failed path does not settle the wait: it lasts until a path is up or both have been tried.
// The error is then path 0's cause, or path 1's if that is empty.
base::Status PathMergeSource::waitFirstPath(const std::stop_token& token) {
  std::unique_lock lock(mu_);
  const bool settled = changed_.wait(lock, token, [this] {
    return state_[0].up || state_[1].up || (state_[0].tried && state_[1].tried);
  });
  if (!settled) return std::unexpected(base::stopError(token));
  if (state_[0].up || state_[1].up) return {};
  return base::fail(state_[0].cause.empty() ? state_[1].cause : state_[0].cause);
}

// Returns 0 on a time-out, a cancel or a closed queue alike; the caller asks connected() to tell
// them apart. Nothing is cut for networkAudioInput, whose buffer is as large as the one pathTask()
// receives into.
int PathMergeSource::receiveMessage(std::span<char> into) {
  auto next = merged_.receive(ctx_.token(), base::deadlineIn(std::chrono::milliseconds(transport::kSrtReceiveTimeoutMS)));
  if (!next) return 0;
  const std::size_t n = std::min(into.size(), next.value->size());
  std::memcpy(into.data(), next.value->data(), n);
  return static_cast<int>(n);
}

// networkAudioInput ends for good if this is false after an empty receive, so one path's outage is
// bridged only while the other is up.
bool PathMergeSource::connected() const {
  std::lock_guard lock(mu_);
  return state_[0].up || state_[1].up;
}

std::optional<transport::SrtStats> PathMergeSource::sampleIfDue(std::int64_t nowMS) {
  if (lastSampleMS_ != 0 && nowMS - lastSampleMS_ < transport::kSrtStatsPeriodMS) return std::nullopt;
  std::lock_guard lock(mu_);
  // The link's own figures are those of the path that is up, path A's when
  // both are: what the fronts showed before there was a path B.
  for (const PathState& s : state_) {
    if (s.up && s.srt && nowMS - s.srt->takenMS < transport::kSrtStatsFreshMS) {
      // Set only when figures are handed out, so a call that finds none fresh is retried at the
      // next one.
      lastSampleMS_ = nowMS;
      return s.srt;
    }
  }
  return std::nullopt;
}

core::PathSnapshot PathMergeSource::path(std::size_t path) const {
  core::PathSnapshot out;
  out.path = pathId(path);
  out.packetsFirst = firstCount_[path].load();
  out.packetsDuplicate = duplicateCount_[path].load();
  std::lock_guard lock(mu_);
  const PathState& s = state_[path];
  out.up = s.up;
  out.downSinceMS = s.up ? 0 : s.downSinceMS;
  if (s.srt && base::unixMillis() - s.srt->takenMS < transport::kSrtStatsFreshMS) out.srt = s.srt;
  return out;
}

// Call without mu_ held: path() locks it. The hook runs on the calling path's task.
void PathMergeSource::publish(std::size_t path) {
  if (onPath_) onPath_(this->path(path));
}

void PathMergeSource::setUp(std::size_t path, core::PathOutageLog& outage) {
  outage.up(base::unixMillis());
  {
    std::lock_guard lock(mu_);
    PathState& s = state_[path];
    // Starting from a blank state drops the last outage's cause and the old socket's figures.
    s = PathState{};
    s.up = true;
    s.upSinceMS = base::unixMillis();
    s.tried = true;
  }
  changed_.notify_all();
  publish(path);
}

void PathMergeSource::setDown(std::size_t path, std::string cause, core::PathOutageLog& outage) {
  outage.down(base::unixMillis(), cause);
  {
    std::lock_guard lock(mu_);
    PathState& s = state_[path];
    // Failed retries keep the start of the outage: a link lost at 1000 whose retry fails at 6000
    // is still down since 1000.
    if (s.up || s.downSinceMS == 0) s.downSinceMS = base::unixMillis();
    s.up = false;
    s.tried = true;
    s.cause = std::move(cause);
    s.srt.reset();
  }
  changed_.notify_all();
  publish(path);
}

// True for a path that has just come up beside one already running. With path 0 up since 1000 and
// path 1 since 5000, path 1 joins until 5000 + kPathJoinMS and path 0 does not; if path 0 drops,
// path 1 stops joining at once.
bool PathMergeSource::joining(std::size_t path, std::int64_t nowMS) const {
  std::lock_guard lock(mu_);
  const PathState& self = state_[path];
  const PathState& other = state_[1 - path];
  return self.up && nowMS - self.upSinceMS < kPathJoinMS && other.up && other.upSinceMS <= self.upSinceMS;
}

void PathMergeSource::offer(std::size_t path, std::span<const std::uint8_t> message) {
  // Held until the message is queued, so the queue keeps the order in which the window admitted
  // messages. While a full queue blocks one path, the other waits here too.
  std::lock_guard lock(offerMu_);
  const std::int64_t now = base::unixMillis();
  const PathMergeWindow::Verdict verdict = window_.admit(path, message, now, joining(path, now));
  if (verdict == PathMergeWindow::Verdict::duplicate) duplicateCount_[path].fetch_add(1);
  if (verdict != PathMergeWindow::Verdict::first) return;
  firstCount_[path].fetch_add(1);
  // A full queue makes the path wait, as a single path's reader does: the
  // input's reader takes from it as fast as libVLC reads.
  (void)merged_.send(InputBlock(message.begin(), message.end()), ctx_.token());
}

void PathMergeSource::pathTask(std::size_t path, std::stop_token stop) {
  std::vector<char> buffer(transport::kSrtLivePayloadSize);
  transport::SrtCallerRequest request = receiveCallerRequest(paths_.streamID, paths_.latency);
  request.path = pathId(path);
  // "Recepção 1: caminho B fora do ar: …", as the attempt's own lines.
  std::string prefix = paths_.linkLogName;
  if (!prefix.empty() && prefix[0] >= 'a' && prefix[0] <= 'z') prefix[0] = static_cast<char>(prefix[0] - 'a' + 'A');
  core::PathOutageLog outage(paths_.logDir, prefix, pathId(path));
  while (!stop.stop_requested()) {
    auto caller = transport::SrtCaller::open(native_, *paths_.server, stop, request);
    // Checked before the result, so an attempt ended by cancelling is not logged as an outage.
    if (stop.stop_requested()) break;
    if (!caller) {
      setDown(path, caller.error().text, outage);
      if (!base::sleepFor(stop, core::kRetryPause)) break;
      continue;
    }
    setUp(path, outage);
    for (;;) {
      const int n = caller->receiveMessage(buffer);
      if (stop.stop_requested()) break;
      // Sampled after time-outs as well, so the figures stay fresh while no audio arrives.
      if (auto s = caller->sampleIfDue(base::unixMillis())) {
        {
          std::lock_guard lock(mu_);
          state_[path].srt = *s;
        }
        publish(path);
      }
      if (n < 1) {
        if (caller->connected()) continue;
        break;
      }
      offer(path, std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(n)));
    }
    caller->close();
    if (stop.stop_requested()) break;
    setDown(path, kInputBrokenText, outage);
    if (!base::sleepFor(stop, core::kRetryPause)) break;
  }
}

base::Result<std::shared_ptr<networkAudioInput>> openTwoPathInput(transport::NativeAudio& native,
                                                                  MergedPaths paths, std::stop_token token,
                                                                  InputStatsHook onStats, PathHook onPath) {
  // The path tasks start here, before the input has a reader; what arrives meanwhile waits in
  // merged_.
  auto source = std::make_unique<PathMergeSource>(native, std::move(paths), token, std::move(onPath));
  if (auto first = source->waitFirstPath(token); !first) return std::unexpected(first.error());
  return std::make_shared<networkAudioInput>(std::move(source), std::move(token), std::move(onStats));
}

}  // namespace receive
