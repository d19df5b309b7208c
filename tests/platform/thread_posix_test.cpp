/*
 * Raises a short-lived thread, has that thread read back its own scheduling policy and nice value,
 * and compares them with the reported grant. The results are read after join, which makes the
 * thread's writes visible here. Which grant comes depends on the machine's limits, so each
 * possible kind has its own checks.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

// What raiseThisAudioThread reports is what the thread really has, and it
// stays with that thread alone.
TEST(PlatformThreadPosix, TheGrantIsTheThreadsOwnAndTrue) {
  // Linux keeps a nice value per thread, so the thread id is passed here, not the process id.
  const int runnerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  platform::AudioPriority got;
  int policy = -1;
  sched_param param{};
  int nice = 0;
  std::thread t([&] {
    got = platform::raiseThisAudioThread();
    (void)pthread_getschedparam(pthread_self(), &policy, &param);
    errno = 0;
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  });
  t.join();
  switch (got.kind) {
    case platform::AudioPriority::Kind::realtime:
      EXPECT_EQ(policy, SCHED_RR);
      EXPECT_EQ(param.sched_priority, got.value);
      break;
    case platform::AudioPriority::Kind::niced:
      EXPECT_EQ(policy, SCHED_OTHER);
      EXPECT_EQ(nice, got.value);
      // A lower nice value means a higher priority.
      EXPECT_LT(got.value, runnerNice);
      break;
    case platform::AudioPriority::Kind::unchanged:
      EXPECT_EQ(policy, SCHED_OTHER);
      EXPECT_EQ(nice, runnerNice);
      break;
    default:
      ADD_FAILURE() << "a Windows grant on Linux: " << platform::describe(got);
  }
  // The runner's own thread is untouched.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), runnerNice);
  rlimit rt{};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &rt), 0);
  if (rt.rlim_cur == 0) EXPECT_NE(got.kind, platform::AudioPriority::Kind::realtime) << "real time without the limit";
}
