/*
 * Passes byte entries from one producer to one consumer through a fixed ring of preallocated
 * slots. The producer reserves a slot, fills it and commits; the consumer claims the oldest entry,
 * reads it in place and releases it. A turn number in each slot says whose it is, so the mutex and
 * condition variable serve only for sleeping, waking and closing. head_ is advanced by both sides,
 * because the producer may drop the oldest entry when the ring is full.
 */
#include "base/spsc_ring.h"

#include <cstring>

namespace base {

SpscRing::SpscRing(std::size_t slots, std::size_t slotBytes)
    : slots_(slots == 0 ? 1 : slots),
      slotBytes_(slotBytes == 0 ? 1 : slotBytes),
      cells_(std::make_unique<Slot[]>(slots_)),
      bytes_(std::make_unique<std::uint8_t[]>(slots_ * slotBytes_)) {
  // Turn 2 * pos means free for entry pos, and 2 * pos + 1 means entry pos is ready. With 4 slots,
  // the slot of position 1 goes from 2 to 3 on commit and to 10 on release, ready for position 5.
  for (std::size_t i = 0; i < slots_; ++i) cells_[i].turn.store(2 * i, std::memory_order_relaxed);
}

std::size_t SpscRing::size() const noexcept {
  const std::size_t head = head_.load(std::memory_order_acquire);
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  return tail - head;
}

// ---- producer ---------------------------------------------------------------

std::span<std::uint8_t> SpscRing::reserve() noexcept {
  if (closed_.load(std::memory_order_acquire)) return {};
  // Relaxed is enough because only the producer writes tail_. The acquire on the turn pairs with
  // the consumer's release, so its reads of the old bytes are over before they are overwritten.
  const std::size_t pos = tail_.load(std::memory_order_relaxed);
  if (!reserved_ && slotAt(pos).turn.load(std::memory_order_acquire) != 2 * pos) return {};
  reserved_ = true;
  return {bytesAt(pos), slotBytes_};
}

std::span<std::uint8_t> SpscRing::reserveDroppingOldest() noexcept {
  if (auto s = reserve(); !s.empty() || closed_.load(std::memory_order_acquire)) return s;
  // Full: the slot to write holds entry pos - slots. If it is still the
  // oldest untaken one, take it away from the consumer; if the consumer has
  // already taken it (and is using it), the new entry is the one lost.
  const std::size_t pos = tail_.load(std::memory_order_relaxed);
  std::size_t oldest = pos - slots_;
  // With 4 slots and tail 9, the candidate is entry 5. If head_ is still 5 it becomes 6 and the
  // slot's turn becomes 18, the value reserve() expects for position 9. If head_ has moved on, the
  // exchange fails and the consumer's entry is left alone.
  if (head_.compare_exchange_strong(oldest, oldest + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    slotAt(oldest).turn.store(2 * (oldest + slots_), std::memory_order_release);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return reserve();
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

void SpscRing::commit(std::size_t length) noexcept {
  // Without a reservation there is nothing to publish, so a stray or repeated commit has no
  // effect.
  if (!reserved_) return;
  reserved_ = false;
  const std::size_t pos = tail_.load(std::memory_order_relaxed);
  Slot& slot = slotAt(pos);
  slot.length = length < slotBytes_ ? length : slotBytes_;
  // The length and bytes must be in place before this release store, since the consumer may claim
  // the entry as soon as it sees the odd turn.
  slot.turn.store(2 * pos + 1, std::memory_order_release);
  tail_.store(pos + 1, std::memory_order_release);
  wakeConsumer();
}

bool SpscRing::tryPush(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() > slotBytes_) return false;
  const auto slot = reserve();
  if (slot.empty()) return false;
  if (!bytes.empty()) std::memcpy(slot.data(), bytes.data(), bytes.size());
  commit(bytes.size());
  return true;
}

bool SpscRing::pushDroppingOldest(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() > slotBytes_ || closed_.load(std::memory_order_acquire)) return false;
  const auto slot = reserveDroppingOldest();
  // No slot in an open ring means the new entry was dropped and counted, so true here says the
  // ring is open, not that the bytes were queued.
  if (slot.empty()) return !closed_.load(std::memory_order_acquire);
  if (!bytes.empty()) std::memcpy(slot.data(), bytes.data(), bytes.size());
  commit(bytes.size());
  return true;
}

// Sleeps until ready() holds or the ring closes, both reported as WaitEnd::ready, so callers loop
// and look at the ring again to tell them apart.
template <class Ready>
detail::WaitEnd SpscRing::sleepUntil(std::atomic<bool>& flag, const std::stop_token& token, Deadline deadline,
                                     Ready ready) {
  std::unique_lock lock(mu_);
  flag.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const auto end = detail::waitUntil(cv_, lock, token, deadline,
                                     [&] { return closed_.load(std::memory_order_acquire) || ready(); });
  flag.store(false, std::memory_order_relaxed);
  return end;
}

// A stop is checked first, then closing, then room. The deadline limits only the sleep, so a free
// slot is still granted after it has passed.
ChannelStatus SpscRing::reserveWaiting(std::span<std::uint8_t>& slot, const std::stop_token& token,
                                       Deadline deadline) {
  for (;;) {
    if (token.stop_requested()) return ChannelStatus::stopped;
    if (closed_.load(std::memory_order_acquire)) return ChannelStatus::closed;
    slot = reserve();
    if (!slot.empty()) return ChannelStatus::ok;
    const auto end = sleepUntil(producerWaits_, token, deadline, [&] {
      const std::size_t pos = tail_.load(std::memory_order_relaxed);
      return slotAt(pos).turn.load(std::memory_order_acquire) == 2 * pos;
    });
    if (end == detail::WaitEnd::stopped) return ChannelStatus::stopped;
    if (end == detail::WaitEnd::timedOut) return ChannelStatus::timedOut;
  }
}

ChannelStatus SpscRing::push(std::span<const std::uint8_t> bytes, const std::stop_token& token,
                             Deadline deadline) {
  if (bytes.size() > slotBytes_) return ChannelStatus::closed;
  std::span<std::uint8_t> slot;
  const ChannelStatus status = reserveWaiting(slot, token, deadline);
  if (status != ChannelStatus::ok) return status;
  if (!bytes.empty()) std::memcpy(slot.data(), bytes.data(), bytes.size());
  commit(bytes.size());
  return ChannelStatus::ok;
}

// The flag is set before the lock is taken: a sleeper either sees it in its last look or is
// already waiting when the notify comes.
void SpscRing::close() {
  closed_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

// The other side sets its flag, fences, then looks at the ring; this side
// changes the ring, fences, then looks at the flag: at least one of the two
// sees the other, so a sleeper is never left asleep beside an entry (or a
// free slot). The notify happens under the lock, so it cannot slip in
// between the sleeper's last look and its wait.
void SpscRing::wakeConsumer() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!consumerWaits_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void SpscRing::wakeProducer() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The mutex is skipped unless a producer has announced that it is going to sleep.
  if (!producerWaits_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

// ---- consumer ---------------------------------------------------------------

bool SpscRing::claimOldest(std::size_t& position) noexcept {
  std::size_t head = head_.load(std::memory_order_acquire);
  for (;;) {
    if (slotAt(head).turn.load(std::memory_order_acquire) != 2 * head + 1) {
      // Empty — unless the producer dropped the entry we looked at just now.
      const std::size_t again = head_.load(std::memory_order_acquire);
      if (again == head) return false;
      head = again;
      continue;
    }
    // The producer may advance head_ at the same moment to drop this entry, and only the winner of
    // the exchange owns it. A failure reloads head, so the turn is checked again for the new
    // position.
    if (head_.compare_exchange_weak(head, head + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      position = head;
      return true;
    }
  }
}

// The previous entry is given back first, even if nothing new is found, so its span must no longer
// be used. The new span points into the ring and holds until the next release.
bool SpscRing::tryTake(std::span<const std::uint8_t>& entry) noexcept {
  release();
  std::size_t pos = 0;
  if (!claimOldest(pos)) return false;
  held_ = pos;
  holding_ = true;
  entry = {bytesAt(pos), slotAt(pos).length};
  return true;
}

ChannelStatus SpscRing::take(std::span<const std::uint8_t>& entry, const std::stop_token& token,
                             Deadline deadline) {
  // Releasing before the wait matters: in a one-slot ring, a held entry would leave the producer
  // no room for the one awaited here.
  release();
  for (;;) {
    if (token.stop_requested()) return ChannelStatus::stopped;
    if (tryTake(entry)) return ChannelStatus::ok;
    if (closed_.load(std::memory_order_acquire)) {
      // An entry committed just before the close is still delivered.
      return tryTake(entry) ? ChannelStatus::ok : ChannelStatus::closed;
    }
    const auto end = sleepUntil(consumerWaits_, token, deadline, [&] {
      const std::size_t head = head_.load(std::memory_order_acquire);
      return slotAt(head).turn.load(std::memory_order_acquire) == 2 * head + 1;
    });
    if (end == detail::WaitEnd::stopped) return ChannelStatus::stopped;
    if (end == detail::WaitEnd::timedOut) return ChannelStatus::timedOut;
  }
}

// Waits for a backlog without claiming or releasing anything. A held entry keeps its slot but is
// not counted: with 4 slots and one held, no more than 3 can gather. After closed, a smaller
// remainder can still be taken.
ChannelStatus SpscRing::waitForEntries(std::size_t count, const std::stop_token& token, Deadline deadline) {
  for (;;) {
    if (token.stop_requested()) return ChannelStatus::stopped;
    if (size() >= count) return ChannelStatus::ok;
    if (closed_.load(std::memory_order_acquire)) return size() >= count ? ChannelStatus::ok : ChannelStatus::closed;
    const auto end = sleepUntil(consumerWaits_, token, deadline, [&] { return size() >= count; });
    if (end == detail::WaitEnd::stopped) return ChannelStatus::stopped;
    if (end == detail::WaitEnd::timedOut) return size() >= count ? ChannelStatus::ok : ChannelStatus::timedOut;
  }
}

void SpscRing::release() noexcept {
  if (!holding_) return;
  holding_ = false;
  // Hands the slot to the next lap: entry 5 of a 4-slot ring leaves turn 18, free for position 9.
  // The producer may overwrite the bytes from here on.
  slotAt(held_).turn.store(2 * (held_ + slots_), std::memory_order_release);
  wakeProducer();
}

}  // namespace base
