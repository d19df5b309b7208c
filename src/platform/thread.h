// The threads that carry audio: their names and their priority.
//
// Every audio task names its thread (what `top -H`, a debugger and Wine's
// traces show) and asks for the most the system gives an ordinary user
// program, so that the capture and the playback get the processor in time
// while other work keeps every core busy:
//   Windows  the multimedia class scheduler's "Pro Audio" task (avrt.dll,
//            looked up at run time; older systems and Wine may lack it or
//            stub it), else THREAD_PRIORITY_HIGHEST;
//   Linux    SCHED_RR when RLIMIT_RTPRIO allows it (the limit a desktop or
//            an administrator grants for audio), else a raised nice value
//            for the thread alone when RLIMIT_NICE (or root) allows it.
// A refusal is never an error: the thread runs on at the priority it had.
//
//   platform::nameThisThread("dv-capture");
//   const platform::AudioPriority got = platform::raiseThisAudioThread();
//   if (platform::firstAudioPriorityReport()) log(platform::describe(got));
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The longest name Linux keeps (bytes, without the terminating zero);
// longer names are cut there on every platform.
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread. ASCII names only.
void nameThisThread(std::string_view name);

// The calling thread's name as the system holds it (empty when unknown).
std::string thisThreadName();

struct AudioPriority {
  enum class Kind {
    unchanged,  // nothing was granted
    realtime,   // Linux: SCHED_RR at `value`
    niced,      // Linux: nice `value` (negative: raised)
    proAudio,   // Windows: the "Pro Audio" multimedia task
    highest,    // Windows: THREAD_PRIORITY_HIGHEST
  };
  Kind kind = Kind::unchanged;
  int value = 0;
};

// Raises the calling thread as described above; never fails.
AudioPriority raiseThisAudioThread();

// What `got` is, in words, for the session log: "prioridade das tarefas de
// áudio: tempo real (SCHED_RR 10)".
std::string describe(const AudioPriority& got);

// True exactly once per process: whoever gets it writes the log line.
bool firstAudioPriorityReport();

}  // namespace platform
