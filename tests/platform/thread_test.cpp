#include "platform/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Runs `body` on a thread of its own, so the test runner's thread keeps its
// name and priority.
template <class Body>
void onOwnThread(Body body) {
  std::thread t(body);
  t.join();
}

}  // namespace

TEST(PlatformThread, NamesAreKeptUpToFifteenCharacters) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const Case cases[] = {
      {"dv-capture", "dv-capture"},
      {"dv-play-123456789", "dv-play-1234567"},
  };
  for (const Case& c : cases) {
    std::string seen;
    onOwnThread([&] {
      platform::nameThisThread(c.given);
      seen = platform::thisThreadName();
    });
    // Wine's kernel32 may lack the description calls: then nothing is kept.
    if (seen.empty()) GTEST_SKIP() << "the system keeps no thread names";
    EXPECT_EQ(seen, c.kept);
  }
}

TEST(PlatformThread, EveryGrantReadsAsOneLineOfText) {
  using Kind = platform::AudioPriority::Kind;
  struct Case {
    platform::AudioPriority got;
    const char* says;
  };
  const Case cases[] = {
      {{Kind::realtime, 10}, "tempo real (SCHED_RR 10)"},
      {{Kind::niced, -10}, "elevada (nice -10)"},
      {{Kind::proAudio, 0}, "Pro Audio (MMCSS)"},
      {{Kind::highest, 0}, "elevada (THREAD_PRIORITY_HIGHEST)"},
      {{Kind::unchanged, 0}, "normal (o sistema não concedeu mais)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::describe(c.got), std::string("prioridade das tarefas de áudio: ") + c.says);
  }
}
