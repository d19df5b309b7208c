// The send link as the window sees it: the send-active flag, the state and
// the byte counter that whichever sender runs (the native Opus session or
// the FFmpeg sender) writes, the send meter, and the observer told of every
// change. The send control owns it; each sender borrows it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "audio/level_meter.h"
#include "core/link_events.h"
#include "transport/srt_stats.h"

namespace send {

// Send states, as the window and the LCD panel show them.
enum SendState : int {
  kSendStopped = 0,
  kSendConnecting = 1,
  kSendConnected = 2,
  kSendFailed = 3,  // failed, retrying after 1.5 s
  kSendFFmpegNotStarted = 4,
};

class SendLink {
 public:
  SendLink(audio::Meters& meters, core::LinkEvents& events) : meters(meters), events(events) {}
  SendLink(const SendLink&) = delete;
  SendLink& operator=(const SendLink&) = delete;

  // The values the window reads without a lock.
  std::atomic<int> active{0};
  std::atomic<int> state{kSendStopped};
  std::atomic<int64_t> sentBytes{0};

  audio::Meters& meters;  // the send meter is meters.send
  // SRT's figures of the native Opus session's socket, about once a second
  // (the AAC path's socket is FFmpeg's own: it has none).
  transport::LinkSrtStats srt;
  core::LinkEvents& events;

  // Taken by stopSend while it cancels the native task and clears the state
  // and the send meter; the native session writes either only under it and
  // only while its token still runs, so nothing it writes can land after a stop.
  std::mutex stopMu;

  void changed() { events.linkChanged(core::LinkId::send); }
  void setState(int s) {
    state.store(s);
    changed();
  }
};

}  // namespace send
