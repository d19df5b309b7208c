// The send link as the window sees it: the send-active flag, the state and
// the byte counter that whichever sender runs (the native Opus session or
// the FFmpeg sender) writes, the values of the last start, the send meter,
// and the observer told of every change. The send control owns it; each
// sender borrows it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "audio/level_meter.h"
#include "core/link_events.h"
#include "core/link_runner.h"
#include "core/link_state.h"
#include "transport/srt_stats.h"

namespace send {

class SendLink {
 public:
  SendLink(audio::Meters& meters, core::LinkEvents& events) : meters(meters), events(events) {}
  SendLink(const SendLink&) = delete;
  SendLink& operator=(const SendLink&) = delete;

  // The values the window reads without a lock.
  std::atomic<int> active{0};
  std::atomic<core::LinkState> state{core::LinkState::stopped};
  std::atomic<int64_t> sentBytes{0};
  // Capture overruns of the native session's device (audio::WaveIn::overruns)
  // since the program started; only grows.
  std::atomic<int64_t> captureOverruns{0};

  audio::Meters& meters;  // the send meter is meters[core::LinkId::send]
  // SRT's figures of the native Opus session's socket, about once a second
  // (the AAC path's socket is FFmpeg's own: it has none).
  transport::LinkSrtStats srt;
  // Each path of a native Opus session with two paths (empty with one).
  transport::LinkPathStats paths;
  core::LinkEvents& events;

  // The link's lock (core::LinkRun). Taken by stopSend while it cancels the
  // native task and clears the state and the send meter; the senders write
  // either only under it and only while their run is live, so nothing they
  // write can land after a stop. (The native session's send meter is the
  // exception: it is fed per frame without the lock, by
  // audio::meterUnlessStopped, which gives the same guarantee.)
  std::mutex stopMu;

  // What the last start asked for, and why its last attempt ended; under stopMu.
  std::string activeSendID;
  std::string activeCodec;
  int64_t activeBitrate = 0;
  int64_t activeLatencyMS = 0;
  std::string lastError;

  // The record a send run writes.
  core::LinkRecord record() { return {core::LinkId::send, stopMu, state, lastError, events}; }

  void changed() { events.linkChanged(core::LinkId::send); }
};

}  // namespace send
