// Notices from the update tasks to the window thread (results of a check or
// of a download that the operator must see as a message box).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"

namespace update {
struct releaseInfo;
}

namespace core {

struct updateNotice {
  std::shared_ptr<update::releaseInfo> release;  // null: the notice is only `text`
  std::string text;
};

// Bounded so that a window thread that stops taking notices cannot make the
// update tasks pile them up: when full, a new notice is dropped, and nothing
// is posted for it, since the window has messages for every queued one.
class UpdateNoticeQueue {
 public:
  static constexpr std::size_t kCapacity = 8;

  // Tells the front that a notice waits (core::LinkEvents::updateNoticeWaiting;
  // the window posts itself its update notice message); callable from any
  // thread and never blocking (it does nothing while there is no window).
  using Poster = std::function<void()>;

  explicit UpdateNoticeQueue(Poster poster = {});
  UpdateNoticeQueue(const UpdateNoticeQueue&) = delete;
  UpdateNoticeQueue& operator=(const UpdateNoticeQueue&) = delete;

  // The composition root may only know the window after creating the queue.
  void setPoster(Poster poster);

  // Never waits. Queues the notice and posts the message; false (nothing
  // posted) when the queue already holds kCapacity notices.
  bool send(updateNotice notice);

  // Window thread, on the update notice message: at most one notice, at once.
  std::optional<updateNotice> tryTake();

  std::size_t size() const { return notices_.size(); }

 private:
  base::Channel<updateNotice> notices_{kCapacity};
  mutable std::mutex posterMu_;
  Poster poster_;
};

}  // namespace core
