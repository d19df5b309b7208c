/*
 * Puts the priority an audio thread obtained into words, and picks the one thread that logs them.
 * The two functions share nothing: the caller asks firstAudioPriorityReport() first and formats
 * only if it gets true.
 */
#include "platform/thread.h"

#include <atomic>

namespace platform {

std::string describe(const AudioPriority& got) {
  std::string text = "prioridade das tarefas de áudio: ";
  switch (got.kind) {
    case AudioPriority::Kind::realtime:
      return text + "tempo real (SCHED_RR " + std::to_string(got.value) + ")";
    case AudioPriority::Kind::niced:
      return text + "elevada (nice " + std::to_string(got.value) + ")";
    case AudioPriority::Kind::proAudio:
      return text + "Pro Audio (MMCSS)";
    case AudioPriority::Kind::highest:
      return text + "elevada (THREAD_PRIORITY_HIGHEST)";
    case AudioPriority::Kind::unchanged:
      break;
  }
  return text + "normal (o sistema não concedeu mais)";
}

bool firstAudioPriorityReport() {
  static std::atomic<bool> reported{false};
  // exchange() sets the flag and returns its old value in one step, so of several threads racing
  // here just one sees false.
  return !reported.exchange(true);
}

}  // namespace platform
