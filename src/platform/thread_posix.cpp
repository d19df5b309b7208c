#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/thread.h"

namespace platform {

namespace {

// Low in the real-time range: above every ordinary thread, below the
// system's own real-time work (and what a desktop's sound server takes).
constexpr int kRealtimePriority = 10;
// The nice value asked for when real time is not allowed.
constexpr int kRaisedNice = -10;

}  // namespace

void nameThisThread(std::string_view name) {
  std::array<char, kThreadNameMax + 1> buf{};
  const std::size_t n = std::min(name.size(), kThreadNameMax);
  std::memcpy(buf.data(), name.data(), n);
  (void)pthread_setname_np(pthread_self(), buf.data());
}

std::string thisThreadName() {
  std::array<char, 64> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return buf.data();
}

AudioPriority raiseThisAudioThread() {
  // Real time only where the user's limit grants it: a process that may
  // take it only because it runs as root does not, so a fault of ours can
  // never starve the machine.
  rlimit rt{};
  if (getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur > 0) {
    const int top = std::min(sched_get_priority_max(SCHED_RR), static_cast<int>(std::min<rlim_t>(rt.rlim_cur, 99)));
    sched_param p{};
    p.sched_priority = std::min(kRealtimePriority, top);
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &p) == 0) {
      return {AudioPriority::Kind::realtime, p.sched_priority};
    }
  }
  // A nice value for this thread alone (Linux keeps one per thread). The
  // limit allows down to 20 − RLIMIT_NICE; root may go anywhere.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return {};
  int want = kRaisedNice;
  rlimit nl{};
  if (geteuid() != 0) {
    if (getrlimit(RLIMIT_NICE, &nl) != 0) return {};
    const rlim_t lowest = nl.rlim_cur == RLIM_INFINITY ? 40 : nl.rlim_cur;
    want = std::max(want, 20 - static_cast<int>(std::min<rlim_t>(lowest, 40)));
  }
  if (want >= now) return {};
  if (setpriority(PRIO_PROCESS, tid, want) != 0) return {};
  return {AudioPriority::Kind::niced, want};
}

}  // namespace platform
