// Channel<T>: the bounded queue between tasks. Blocking calls wake on
// whichever comes first — room/an item, close(), the stop of the given
// token, the deadline — and say which one it was, so a caller never has to
// guess why it woke.
//
//   base::Channel<Block> packets(32);
//   // producer
//   if (packets.send(std::move(block), ctx) != base::ChannelStatus::ok) break;
//   // consumer
//   auto r = packets.receive(ctx, base::deadlineIn(200ms));
//   if (r) use(*r.value);
//   else if (r.status == base::ChannelStatus::closed) ...;  // drained and closed
//
// Priorities, when more than one thing holds at the same moment:
//   1. a stopped token: the call does nothing and returns `stopped`;
//   2. send into a closed channel: `closed`, even if there is room;
//   3. the operation itself (room to send, an item to take) — also after the
//      deadline has passed, which only limits waiting;
//   4. receive from a closed, empty channel: `closed`;
//   5. the deadline: `timedOut`.
// A value handed to send/trySend is moved from only when it was queued.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/cancel.h"

namespace base {

enum class ChannelStatus {
  ok,        // sent / received
  full,      // trySend only: no room
  closed,    // send: the channel is closed; receive: closed and drained
  stopped,   // the token stopped
  timedOut,  // the deadline passed
};

const char* toString(ChannelStatus status);

template <class T>
struct Received {
  ChannelStatus status = ChannelStatus::closed;
  std::optional<T> value;  // holds a value exactly when status == ok

  explicit operator bool() const noexcept { return status == ChannelStatus::ok; }
};

template <class T>
class Channel {
 public:
  // capacity 0 is taken as 1: there are no unbuffered channels (see Signal).
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  bool isClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Refuses further sends and wakes every waiter; items already queued can
  // still be received. Closing twice is harmless.
  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // Never waits. False when the channel is full or closed.
  template <class U = T>
    requires std::constructible_from<T, U&&>
  bool trySend(U&& value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.emplace_back(std::forward<U>(value));
    }
    notEmpty_.notify_all();
    return true;
  }

  // Waits for room. Returns ok, closed, stopped or timedOut.
  template <class U = T>
    requires std::constructible_from<T, U&&>
  ChannelStatus send(U&& value, const std::stop_token& token = {}, Deadline deadline = kNoDeadline) {
    {
      std::unique_lock lock(mu_);
      const auto end = detail::waitUntil(notFull_, lock, token, deadline,
                                         [&] { return closed_ || items_.size() < capacity_; });
      if (end == detail::WaitEnd::stopped) return ChannelStatus::stopped;
      if (closed_) return ChannelStatus::closed;
      if (end == detail::WaitEnd::timedOut) return ChannelStatus::timedOut;
      items_.emplace_back(std::forward<U>(value));
    }
    notEmpty_.notify_all();
    return ChannelStatus::ok;
  }

  template <class U = T>
    requires std::constructible_from<T, U&&>
  ChannelStatus send(U&& value, Deadline deadline) {
    return send(std::forward<U>(value), std::stop_token{}, deadline);
  }

  // Never waits. Empty when nothing is queued (closed or not).
  std::optional<T> tryReceive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_all();
    return out;
  }

  // Waits for an item. Returns ok with the value, or closed (only once every
  // queued item has been taken), stopped or timedOut.
  Received<T> receive(const std::stop_token& token = {}, Deadline deadline = kNoDeadline) {
    Received<T> out;
    {
      std::unique_lock lock(mu_);
      const auto end = detail::waitUntil(notEmpty_, lock, token, deadline,
                                         [&] { return closed_ || !items_.empty(); });
      if (end == detail::WaitEnd::stopped) {
        out.status = ChannelStatus::stopped;
        return out;
      }
      if (items_.empty()) {
        out.status = closed_ ? ChannelStatus::closed : ChannelStatus::timedOut;
        return out;
      }
      out.status = ChannelStatus::ok;
      out.value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_all();
    return out;
  }

  Received<T> receive(Deadline deadline) { return receive({}, deadline); }

 private:
  // notify_all throughout: a waiter that wakes for its own stop or deadline
  // would swallow a notify_one meant for another waiter.
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
