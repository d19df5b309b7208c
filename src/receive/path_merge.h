// Two paths into one stream: the window that lets the first copy of each
// message through and drops the later one.
//
// A link on two paths reads the same stream twice, once over each network;
// the sender put every muxed message on both, so each message normally
// arrives twice, a little apart. The merge passes on whichever copy comes
// first, at once, and drops the other when it turns up: a message lost or
// late on one path is filled by the other with no gap and no repeat.
//
//   receive::PathMergeWindow window(receive::mergeWindowMS(latency));
//   if (window.admit(core::PathId::b, message, base::unixMillis())) queue(message);
//
// What identifies a message is its content: the two paths are two SRT
// connections (through two relays, perhaps), so nothing SRT numbers on one
// means anything on the other, while the bytes are the same on both. A
// 64-bit hash and the length stand for the bytes.
//
// Equal content does not always mean a copy. Our Opus stream cannot repeat
// itself (every message carries its frame's PTS and PCR), but FFmpeg's AAC
// stream is cut into 1316-byte messages without regard to its PES packets:
// a message of seven continuation packets carries no time stamp, only 4-bit
// continuity counters, and over digital silence (identical AAC frames) the
// same seven packets come round again within seconds. So the window does not
// ask "seen before?" but matches copies one to one, in order: a message a
// path brings is the copy of the OLDEST message passed on with that content
// that this path has not yet matched; only when there is none is it new.
// Two equal messages passed on by path A are then matched by the two that
// path B brings, and the second of them is still passed on when path A lost
// it.
//
// Each message passed on stays in the window for the latency plus a margin
// (how far behind the other path's copy may still arrive: both paths
// deliver at the sender's time plus the latency, apart by the difference of
// their one-way delays), and the window holds at most `capacity` of them, the
// oldest going first. Preallocated; no allocation per message.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/error.h"
#include "core/link_paths.h"
#include "core/link_values.h"
#include "receive/network_input.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"
#include "transport/srt_caller.h"

namespace receive {

// The two paths, by index (path A is 0).
inline constexpr std::size_t kMergePaths = 2;
// How much later than the first the other path's copy may still come.
inline constexpr std::int64_t kMergeMarginMS = 2000;
// The most messages the window holds: 12 s (the longest latency and the
// margin) of a 320 kbit/s stream is under 400.
inline constexpr std::size_t kMergeWindowCapacity = 4096;

// The window's length for a link's latency.
std::int64_t mergeWindowMS(core::Latency latency);

// The key of a message's content (a 64-bit hash; the window pairs it with
// the length).
std::uint64_t messageHash(std::span<const std::uint8_t> message);

class PathMergeWindow {
 public:
  explicit PathMergeWindow(std::int64_t windowMS, std::size_t capacity = kMergeWindowCapacity);

  enum class Verdict {
    first,      // pass it on
    duplicate,  // the copy of one passed on: drop it
    standby,    // new, from a path standing by: drop it, the other path brings it
  };
  // What to do with `message` as path `path` (0 or 1) brings it at `nowMS`;
  // counted as first or duplicate. A path on `standby` has its copies
  // matched but passes nothing new on (and nothing is recorded for it).
  // Not thread-safe: one caller at a time.
  Verdict admit(std::size_t path, std::span<const std::uint8_t> message, std::int64_t nowMS, bool standby = false);

  // Messages `path` brought first, and copies of it dropped.
  std::int64_t first(std::size_t path) const { return first_[path]; }
  std::int64_t duplicates(std::size_t path) const { return duplicates_[path]; }
  // Messages passed on still in the window.
  std::size_t held() const { return count_; }


 private:
  struct Passed {
    std::uint64_t hash = 0;
    std::uint32_t length = 0;
    std::int64_t atMS = 0;
    // Which paths have brought (or been matched to) this message.
    std::uint8_t matched = 0;
  };

  void expire(std::int64_t nowMS);

  const std::int64_t windowMS_;
  std::vector<Passed> ring_;  // oldest at head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::int64_t first_[kMergePaths] = {0, 0};
  std::int64_t duplicates_[kMergePaths] = {0, 0};
};

// ---- a link's two paths as one input ----------------------------------------

// A path that comes up while the other carries the link stands by this long
// (its copies matched, nothing new passed on from it). An SRT connection's
// first messages can reach the reader about 100 ms before their time,
// ahead of the same messages on the path already up: passed on, they would
// put the stream out of order (the other path's earlier messages after
// them), which the decoder hears as a jump.
inline constexpr std::int64_t kPathJoinMS = 1000;

// Called with a path's state and figures whenever they change, and about
// once a second while it is up.
using PathHook = std::function<void(const core::PathSnapshot&)>;

// Where the two paths of a receive link read.
struct MergedPaths {
  // Path A's audio server; path B's is its pathBServer(), and each path's
  // source address its linkPaths() (transport::SrtCaller::open).
  transport::AudioServer* server = nullptr;
  std::string streamID;  // the link's; path B reads it with core::kPathBSuffix
  core::Latency latency;
  // The session log's folder and the link's name in it ("recepção 1").
  std::filesystem::path logDir;
  std::string linkLogName;
};

// A link's two paths, merged into one source for the input's reader task:
// each path has its own caller, task and reconnection (core::kRetryPause),
// so a path that fails, stalls or comes back never holds up the other; the
// first copy of each message goes on at once, the later one is dropped.
// The source is connected while either path is up.
class PathMergeSource final : public InputSource {
 public:
  // Starts both paths' tasks; they end with `parent` or close().
  PathMergeSource(transport::NativeAudio& native, MergedPaths paths, std::stop_token parent, PathHook onPath = {});
  ~PathMergeSource() override { close(); }
  PathMergeSource(const PathMergeSource&) = delete;
  PathMergeSource& operator=(const PathMergeSource&) = delete;

  // Waits until a path is up (ok) or each has failed its first attempt
  // (path A's error; path B's when A got no further than B), or the token
  // stops (its error).
  base::Status waitFirstPath(const std::stop_token& token);

  int receiveMessage(std::span<char> into) override;
  bool connected() const override;
  std::optional<transport::SrtStats> sampleIfDue(std::int64_t nowMS) override;
  void close() override;

  // A path's state and figures now.
  core::PathSnapshot path(std::size_t path) const;

 private:
  struct PathState {
    bool up = false;
    std::int64_t upSinceMS = 0;
    bool tried = false;  // one attempt has ended, or connected
    std::int64_t downSinceMS = 0;
    std::string cause;   // why it is down
    std::optional<transport::SrtStats> srt;
  };

  void pathTask(std::size_t path, std::stop_token stop);
  void offer(std::size_t path, std::span<const std::uint8_t> message);
  bool joining(std::size_t path, std::int64_t nowMS) const;
  void setUp(std::size_t path, core::PathOutageLog& outage);
  void setDown(std::size_t path, std::string cause, core::PathOutageLog& outage);
  void publish(std::size_t path);

  transport::NativeAudio& native_;
  const MergedPaths paths_;
  const PathHook onPath_;
  base::CancelSource ctx_;

  // The window and the queue are fed under offerMu_, so the order in which
  // copies are judged is the order in which they are queued.
  std::mutex offerMu_;
  PathMergeWindow window_;
  std::array<std::atomic<std::int64_t>, kMergePaths> firstCount_{};
  std::array<std::atomic<std::int64_t>, kMergePaths> duplicateCount_{};
  base::Channel<InputBlock> merged_{kInputQueueCapacity};

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::array<PathState, kMergePaths> state_;
  std::int64_t lastSampleMS_ = 0;  // the reader task's

  std::mutex closeMu_;
  bool closed_ = false;
  std::array<std::jthread, kMergePaths> tasks_;  // last: started once everything above exists
};

// openTwoPathInput: both paths' tasks started, and the input over their
// merge once the first path is up. The errors are waitFirstPath's.
base::Result<std::shared_ptr<networkAudioInput>> openTwoPathInput(transport::NativeAudio& native,
                                                                  MergedPaths paths, std::stop_token token,
                                                                  InputStatsHook onStats = {},
                                                                  PathHook onPath = {});

}  // namespace receive
