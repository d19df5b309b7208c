#include "core/update_notice.h"

#include <utility>

namespace core {

UpdateNoticeQueue::UpdateNoticeQueue(Poster poster) : poster_(std::move(poster)) {}

void UpdateNoticeQueue::setPoster(Poster poster) {
  std::lock_guard lock(posterMu_);
  poster_ = std::move(poster);
}

bool UpdateNoticeQueue::send(updateNotice notice) {
  if (!notices_.trySend(std::move(notice))) return false;
  Poster post;
  {
    std::lock_guard lock(posterMu_);
    post = poster_;
  }
  // Called outside the lock so a poster that ends up taking the notice at
  // once (a test, a headless shell) cannot deadlock against setPoster.
  if (post) post();
  return true;
}

std::optional<updateNotice> UpdateNoticeQueue::tryTake() { return notices_.tryReceive(); }

}  // namespace core
