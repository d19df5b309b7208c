// SpscRing: the preallocated queue of byte blocks between two tasks of one
// link — one producer thread, one consumer thread — where Channel<vector>
// would allocate a vector per packet and take a mutex per hand-off.
//
// Fixed slots of `slotBytes` bytes each, allocated once. An entry is written
// in place (reserve → fill → commit) or copied in (tryPush/push), and read in
// place (take → use → release): nothing is allocated or copied in between.
//
//   base::SpscRing ring(8, 1316);
//   // producer
//   if (ring.push(bytes, token) != base::ChannelStatus::ok) break;
//   // consumer
//   std::span<const uint8_t> entry;
//   if (ring.take(entry, token) != base::ChannelStatus::ok) return;
//   use(entry);
//   ring.release();
//
// Neither side polls. A side that must wait (the consumer on an empty ring,
// the producer of push() on a full one) sleeps on a condition variable and is
// woken by the other side's hand-off, by close(), by its token's stop or by
// its deadline; when nobody waits, a hand-off costs two atomic operations and
// no lock. (Not std::atomic::wait: MinGW's GCC 12 can lose its wake-up, see
// base/cancel.h.)
//
// The producer may also drop the oldest entry instead of waiting
// (reserveDroppingOldest / pushDroppingOldest): a capture that must never
// stall gives up old audio instead. The consumer may be holding exactly that
// entry (taken, not yet released); then the new entry is the one lost. Both
// count in dropped().
//
// Statuses are Channel's: ok; full (the try/reserve calls only); closed
// (push: the ring was closed; take: closed and drained); stopped; timedOut.
// A stopped token wins over a ready entry, as with Channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>

#include "base/cancel.h"
#include "base/channel.h"

namespace base {

class SpscRing {
 public:
  // `slots` entries of at most `slotBytes` bytes each (either 0 is taken as 1).
  SpscRing(std::size_t slots, std::size_t slotBytes);
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t slots() const noexcept { return slots_; }
  std::size_t slotBytes() const noexcept { return slotBytes_; }
  // Entries written and not yet taken (a snapshot: either side may move it).
  std::size_t size() const noexcept;
  // Entries lost to the *DroppingOldest calls so far.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // ---- producer (one thread) ----

  // The next free slot (slotBytes() long) to write in place, or an empty span
  // when the ring is full or closed. Nothing is visible until commit().
  std::span<std::uint8_t> reserve() noexcept;
  // As reserve(), but a full ring first loses its oldest entry. Empty only
  // when closed, or when the consumer still holds the slot it would reuse
  // (then the caller's new entry is the one lost; counted in dropped()).
  std::span<std::uint8_t> reserveDroppingOldest() noexcept;
  // As reserve(), waiting for a free slot: ok with `slot` set, or closed,
  // stopped, timedOut.
  ChannelStatus reserveWaiting(std::span<std::uint8_t>& slot, const std::stop_token& token = {},
                               Deadline deadline = kNoDeadline);
  // Publishes the slot reserve() gave as an entry of `length` bytes (at most
  // slotBytes()) and wakes the consumer if it waits.
  void commit(std::size_t length) noexcept;
  // Copies `bytes` into a new entry. False when full, closed, or longer than
  // a slot.
  bool tryPush(std::span<const std::uint8_t> bytes) noexcept;
  // Copies `bytes` in, waiting for room. Longer than a slot: closed.
  ChannelStatus push(std::span<const std::uint8_t> bytes, const std::stop_token& token = {},
                     Deadline deadline = kNoDeadline);
  // Copies `bytes` in without ever waiting (see reserveDroppingOldest). False
  // only when closed or longer than a slot.
  bool pushDroppingOldest(std::span<const std::uint8_t> bytes) noexcept;
  // Refuses further entries and wakes both sides; entries already written can
  // still be taken. Either side may call it; twice is harmless.
  void close();
  bool isClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // ---- consumer (one thread) ----

  // The oldest entry, held until release(): false when none is there.
  bool tryTake(std::span<const std::uint8_t>& entry) noexcept;
  // Waits for an entry; ok with `entry` set and held until release(). Both
  // take calls release an entry still held first.
  ChannelStatus take(std::span<const std::uint8_t>& entry, const std::stop_token& token = {},
                     Deadline deadline = kNoDeadline);
  // Waits, without taking anything, until at least `count` entries are
  // there: ok; closed (closed with fewer); stopped; timedOut.
  ChannelStatus waitForEntries(std::size_t count, const std::stop_token& token = {},
                               Deadline deadline = kNoDeadline);
  // Gives the held entry's slot back to the producer (and wakes it if it
  // waits for room). Without a held entry it does nothing.
  void release() noexcept;

 private:
  // A slot's turn number says whose it is (the bounded-queue sequence scheme,
  // doubled so that a one-slot ring is not ambiguous): == 2p: free for the
  // producer's p-th entry; == 2p + 1: holds that entry; anything else: still
  // the previous round's (unread, or held by the consumer).
  struct Slot {
    std::atomic<std::size_t> turn{0};
    std::size_t length = 0;
  };

  Slot& slotAt(std::size_t position) noexcept { return cells_[position % slots_]; }
  std::uint8_t* bytesAt(std::size_t position) noexcept { return bytes_.get() + (position % slots_) * slotBytes_; }
  // Moves head past the oldest entry if it is there; the claimed position in `position`.
  bool claimOldest(std::size_t& position) noexcept;
  void wakeConsumer();
  void wakeProducer();
  // Sleeps (flag up) until ready() holds, the ring is closed, the token
  // stops or the deadline passes.
  template <class Ready>
  detail::WaitEnd sleepUntil(std::atomic<bool>& flag, const std::stop_token& token, Deadline deadline, Ready ready);

  const std::size_t slots_;
  const std::size_t slotBytes_;
  std::unique_ptr<Slot[]> cells_;
  std::unique_ptr<std::uint8_t[]> bytes_;

  // The producer's next position (written only by the producer).
  std::atomic<std::size_t> tail_{0};
  // The next entry to take: the consumer's, and the producer's when it drops.
  std::atomic<std::size_t> head_{0};
  bool reserved_ = false;       // producer's own
  std::size_t held_ = 0;        // consumer's own: the position it holds
  bool holding_ = false;        // consumer's own
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};

  // Only for sleeping: a side sets its flag before its last look and the
  // other side takes the lock to notify only when the flag is up.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> consumerWaits_{false};
  std::atomic<bool> producerWaits_{false};
};

}  // namespace base
