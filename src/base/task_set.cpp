/*
 * Runs each body on its own std::jthread and keeps the thread paired with a signal that closes
 * when the body returns. The list under mu_ holds both until a join removes them: start() joins
 * the tasks already ended, join() takes the whole list. Waits for running bodies happen on copied
 * signals or a swapped-out list, with mu_ free.
 */
#include "base/task_set.h"

#include <utility>

#include "base/scope_exit.h"

namespace base {

TaskSet::~TaskSet() { stopAndJoin(); }

TaskSet::Task TaskSet::start(std::function<void(std::stop_token)> body) {
  auto ended = std::make_shared<Signal>();
  std::jthread thread([ended, body = std::move(body)](std::stop_token token) {
    ScopeExit signalEnd([&] { ended->close(); });
    body(std::move(token));
  });
  // Taken before the thread moves into tasks_; the source shares the thread's stop state and stays
  // usable afterwards.
  Task task{ended, thread.get_stop_source()};
  std::lock_guard lock(mu_);
  joinEndedLocked();
  tasks_.push_back(Running{std::move(ended), std::move(thread)});
  return task;
}

void TaskSet::requestStop() {
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) t.thread.request_stop();
}

bool waitAll(const std::vector<std::shared_ptr<Signal>>& signals, const std::stop_token& token) {
  for (const auto& s : signals) {
    if (!s->wait(token)) return false;
  }
  return true;
}

bool TaskSet::waitEnded(Deadline deadline) {
  for (const auto& e : endedSignals()) {
    if (!e->wait(deadline)) return false;
  }
  return true;
}

std::vector<std::shared_ptr<Signal>> TaskSet::endedSignals() const {
  std::vector<std::shared_ptr<Signal>> ended;
  std::lock_guard lock(mu_);
  for (const auto& t : tasks_) ended.push_back(t.ended);
  return ended;
}

void TaskSet::join() {
  // The threads are joined outside the lock, so a task still ending may call into this set. One
  // started meanwhile lands in the emptied list and is not joined here.
  std::vector<Running> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void TaskSet::joinEndedLocked() {
  // A task closes its signal as its very last step, so these joins return at once.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->ended->isClosed()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace base
