// Tasks that an object starts and must see ended before it goes: each a
// std::jthread with an "ended" signal that closes when its body returns,
// whichever way it returns. Tasks that have ended are joined when the next
// one starts, so a link started and stopped all day does not pile up threads.
//
//   base::TaskSet tasks_;  // a member, after everything the tasks use
//   const auto task = tasks_.start([this](std::stop_token t) { loop(t); });
//   task.stop.request_stop();            // tell this one to end
//   task.ended->wait(base::deadlineIn(3s));
//   // ~TaskSet: every task is told to stop and joined
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/signal.h"

namespace base {

// True once every signal is closed; false when `token` stops first.
bool waitAll(const std::vector<std::shared_ptr<Signal>>& signals, const std::stop_token& token);

class TaskSet {
 public:
  struct Task {
    std::shared_ptr<Signal> ended;  // closed once the body has returned
    std::stop_source stop;          // the body's stop token comes from here
  };

  TaskSet() = default;
  // stopAndJoin().
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Joins the tasks that have ended, then runs `body` on a new thread.
  Task start(std::function<void(std::stop_token)> body);

  // Asks every task to stop; waits for nothing.
  void requestStop();
  // True once every task started so far has ended; false at the deadline.
  bool waitEnded(Deadline deadline);
  // Joins every task. The caller must not hold a lock a task may need.
  void join();
  void stopAndJoin() {
    requestStop();
    join();
  }

  // The ended signals of every task started and not yet joined. A task that
  // must not overlap the ones before it waits for all of them: waiting for
  // the newest alone is not enough when the newest was stopped while it
  // was still waiting itself.
  std::vector<std::shared_ptr<Signal>> endedSignals() const;

  // Tasks started and not yet joined.
  std::size_t size() const;

 private:
  struct Running {
    std::shared_ptr<Signal> ended;
    std::jthread thread;
  };
  void joinEndedLocked();

  mutable std::mutex mu_;
  std::vector<Running> tasks_;
};

}  // namespace base
