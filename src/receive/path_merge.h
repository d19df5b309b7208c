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

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/link_values.h"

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

  // Whether `message`, as path `path` (0 or 1) brings it at `nowMS`, is to be
  // passed on (the first copy) or dropped (the copy of one passed on).
  // Counts it either way. Not thread-safe: one caller at a time.
  bool admit(std::size_t path, std::span<const std::uint8_t> message, std::int64_t nowMS);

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

}  // namespace receive
