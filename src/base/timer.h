// TimerService: the thread behind every deadline token (base/cancel.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/cancel.h"

namespace base {

// One thread that runs every deadline of the process, so a deadline costs a
// map insertion instead of a thread. The thread starts with the first timer
// and is joined by the destructor. Callbacks run on that thread and must be
// short (CancelSource's only request a stop).
class TimerService {
 public:
  struct Timer {
    Deadline at;
    std::uint64_t seq = 0;
  };

  TimerService() = default;
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service used by CancelSource; destroyed (and its thread
  // joined) at static destruction.
  static TimerService& shared();

  Timer schedule(Deadline at, std::function<void()> fn);

  // After cancel returns, fn neither runs nor will run; if it is running on
  // the timer thread right now, cancel waits for it to return (unless called
  // from fn itself).
  void cancel(const Timer& timer);

  // Timers waiting to fire.
  std::size_t pending() const;

 private:
  using Key = std::pair<Deadline, std::uint64_t>;
  void run(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any doneCv_;
  std::map<Key, std::function<void()>> timers_;
  std::uint64_t nextSeq_ = 1;
  std::uint64_t running_ = 0;  // seq of the callback being run, 0 if none
  std::jthread thread_;
};

}  // namespace base
