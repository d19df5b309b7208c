#include "receive/path_merge.h"

#include <algorithm>
#include <cstring>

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
    for (std::size_t i = message.size() - at; i-- > 0;) h ^= static_cast<std::uint64_t>(message[at + i]) << (8 * i);
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

PathMergeWindow::PathMergeWindow(std::int64_t windowMS, std::size_t capacity)
    : windowMS_(windowMS), ring_(std::max<std::size_t>(capacity, 1)) {}

void PathMergeWindow::expire(std::int64_t nowMS) {
  while (count_ > 0 && nowMS - ring_[head_].atMS > windowMS_) {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
}

bool PathMergeWindow::admit(std::size_t path, std::span<const std::uint8_t> message, std::int64_t nowMS) {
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
      return false;
    }
  }
  if (count_ == ring_.size()) {  // full: the oldest goes first
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  ring_[(head_ + count_) % ring_.size()] = Passed{hash, length, nowMS, bit};
  ++count_;
  ++first_[path];
  return true;
}

}  // namespace receive
