#include "receive/receivers.h"

#include <utility>

#include "base/text.h"
#include "core/session_log.h"
#include "receive/vlc_api.h"

namespace receive {

std::string receiveStatusText(int state) {
  switch (state) {
    case kReceiveConnecting:
      return kReceiveConnectingText;
    case kReceiveConnected:
      return kReceiveConnectedText;
    case kReceiveFailed:
      return kReceiveFailedText;
    default:
      return kReceiveStoppedText;
  }
}

std::uint32_t waveDeviceForPosition(int position) {
  if (position <= 0) return kWaveMapperDevice;
  return static_cast<std::uint32_t>(position - 1);
}

void receiver::meter(std::span<const std::uint8_t> pcm) { audio::updatePCMLevel(pcm, level); }

void receiver::clear() { level.clear(); }

Receivers::Receivers(ReceiveParts parts, audio::Meters& meters, core::LinkEvents& events)
    : parts_(std::move(parts)), events_(events) {
  links_[0] = std::make_unique<receiver>(meters.receive1);
  links_[1] = std::make_unique<receiver>(meters.receive2);
}

Receivers::~Receivers() {
  for (int i = 0; i < kLinks; ++i) stop(i);
  runs_.join();
}

ReceiveStartResult Receivers::start(int index, const ReceiveWindowValues& values,
                                    core::GlobalConfig& config) {
  receiver& r = link(index);
  const std::string streamID = base::trimSpace(values.streamID);
  const std::string sendID = base::trimSpace(values.sendID);

  if (streamID.empty()) return {ReceiveStartOutcome::openSettings, {}};
  // Byte for byte: "abc" and "ABC" are different links on the server.
  if (!sendID.empty() && sendID == streamID) return {ReceiveStartOutcome::message, kDistinctIDsText};
  if (values.outputPosition >= 1 && !values.outputsReady) {
    return {ReceiveStartOutcome::message, kWaitOutputsText};
  }
  // The operator gets the plain failure text; the attempt logs the details.
  if (!findVLCFolder(parts_.runtimeDir)) return {ReceiveStartOutcome::message, kReceiveFailedText};

  config.saveFromWindow(values.window);

  if (r.wanted.exchange(true)) return {ReceiveStartOutcome::alreadyRunning, {}};

  auto live = std::make_shared<std::atomic<bool>>(true);
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(r.sessionMu);
    r.session = live;
    epoch = r.epoch.fetch_add(1) + 1;
  }
  changed(index);  // the buttons follow `wanted` at once
  r.activeID = streamID;
  const std::int64_t latency = core::normalizedLatency(config.get());
  const int position = values.outputPosition < 0 ? 0 : values.outputPosition;

  // A run ends on its live flag, not on its stop token.
  runs_.start([this, index, streamID, position, live, epoch, latency](std::stop_token) {
    loop(index, streamID, position, live, epoch, latency);
  });
  return {ReceiveStartOutcome::started, {}};
}

void Receivers::stop(int index) {
  receiver& r = link(index);
  r.wanted.store(false);
  r.epoch.fetch_add(1);
  {
    std::lock_guard lock(r.sessionMu);
    if (r.session) r.session->store(false);
    r.session.reset();
    // Under the lock, so that nothing a finishing run does lands after these.
    r.clear();
    r.state.store(kReceiveStopped);
  }
  changed(index);
}

bool Receivers::waitTasksEnded(base::Deadline deadline) { return runs_.waitEnded(deadline); }

bool Receivers::isLive(const receiver& r, const LiveFlag& live, std::uint64_t epoch) {
  return live->load() && r.epoch.load() == epoch;
}

template <class Act>
bool Receivers::ifLive(receiver& r, const LiveFlag& live, std::uint64_t epoch, Act&& act) {
  std::lock_guard lock(r.sessionMu);
  if (!isLive(r, live, epoch)) return false;
  act();
  return true;
}

ReceiveHooks Receivers::hooksFor(int index, const LiveFlag& live, std::uint64_t epoch) {
  receiver& r = link(index);
  ReceiveHooks h;
  h.meter = [this, &r, live, epoch](std::span<const std::uint8_t> pcm) {
    ifLive(r, live, epoch, [&] { r.meter(pcm); });
  };
  h.clear = [this, &r, live, epoch] { ifLive(r, live, epoch, [&] { r.clear(); }); };
  h.bytes = [this, &r, live, epoch](std::uint32_t n) {
    ifLive(r, live, epoch, [&] { r.receivedBytes.fetch_add(n); });
  };
  h.ready = [this, index, &r, live, epoch] {
    if (ifLive(r, live, epoch, [&] { r.state.store(kReceiveConnected); })) changed(index);
  };
  return h;
}

void Receivers::loop(int index, std::string streamID, int outputPosition, LiveFlag live,
                     std::uint64_t epoch, std::int64_t latencyMS) {
  receiver& r = link(index);
  const std::uint32_t device = waveDeviceForPosition(outputPosition);
  while (isLive(r, live, epoch)) {
    if (ifLive(r, live, epoch, [&] {
          r.clear();
          r.state.store(kReceiveConnecting);
        })) {
      changed(index);
    }

    const ReceiveHooks hooks = hooksFor(index, live, epoch);
    const base::Status ended = runVLCReceiver(parts_, streamID, latencyMS, device, live, hooks);
    if (!isLive(r, live, epoch)) break;

    if (!ended) {
      if (auto log = core::openLogIn(parts_.logDir)) {
        log.printf("Falha na recepção IP: %s\n", ended.error().text.c_str());
      }
    }
    if (ifLive(r, live, epoch, [&] { r.state.store(kReceiveFailed); })) changed(index);

    for (int i = 0; i < kRetryPauseSteps && isLive(r, live, epoch); ++i) {
      std::this_thread::sleep_for(kRetryPauseStep);
    }
  }
  // Not live any more: stop (and perhaps a newer start) already reset the
  // record, so the run leaves it alone.
}

}  // namespace receive
