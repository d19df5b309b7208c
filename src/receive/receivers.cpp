#include "receive/receivers.h"

#include <utility>

#include "audio/output_names.h"
#include "core/session_log.h"

namespace receive {

void receiver::meter(std::span<const std::uint8_t> pcm) { audio::updatePCMLevel(pcm, level); }

void receiver::clear() {
  level.clear();
  srt.clear();
}

Receivers::Receivers(ReceiveParts parts, audio::Meters& meters, core::LinkEvents& events)
    : parts_(std::move(parts)), events_(events) {
  links_[0] = std::make_unique<receiver>(meters.receive1);
  links_[1] = std::make_unique<receiver>(meters.receive2);
}

Receivers::~Receivers() {
  for (int i = 0; i < kLinks; ++i) stop(i);
  runs_.join();
}

bool Receivers::start(int index, const ReceiveRequest& request) {
  receiver& r = link(index);
  if (r.wanted.exchange(true)) return false;

  auto live = std::make_shared<RunLive>();
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(r.sessionMu);
    r.session = live;
    epoch = r.epoch.fetch_add(1) + 1;
  }
  changed(index);  // the buttons follow `wanted` at once
  r.activeID = request.streamID.text();

  // A run ends on its live flag, not on its stop token.
  runs_.start([this, index, request, live, epoch](std::stop_token) { loop(index, request, live, epoch); });
  return true;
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
  h.srt = [this, &r, live, epoch](const transport::SrtStats& s) {
    ifLive(r, live, epoch, [&] { r.srt.publish(s); });
  };
  h.ready = [this, index, &r, live, epoch] {
    if (ifLive(r, live, epoch, [&] { r.state.store(kReceiveConnected); })) changed(index);
  };
  return h;
}

void Receivers::loop(int index, const ReceiveRequest& request, LiveFlag live, std::uint64_t epoch) {
  receiver& r = link(index);
  while (isLive(r, live, epoch)) {
    if (ifLive(r, live, epoch, [&] {
          r.clear();
          r.state.store(kReceiveConnecting);
        })) {
      changed(index);
    }

    // The device numbers shift when a device before the chosen one goes
    // away, so the chosen name finds its device afresh each time; while it
    // is not there the attempt fails, and the link never plays on another
    // output in its place.
    const base::Result<std::uint32_t> device = audio::waveOutputID(parts_.waveOut, request.output);
    const ReceiveHooks hooks = hooksFor(index, live, epoch);
    const base::Status ended =
        device ? runVLCReceiver(parts_, request.streamID.text(), request.latency, *device, live, hooks)
               : base::Status(std::unexpected(device.error()));
    if (!isLive(r, live, epoch)) break;

    if (!ended) {
      if (auto log = core::openLogIn(parts_.logDir)) {
        log.printf("Falha na recepção IP: %s\n", ended.error().text.c_str());
      }
    }
    if (ifLive(r, live, epoch, [&] { r.state.store(kReceiveFailed); })) changed(index);

    // The pause ends early, at once, when the run is stopped.
    (void)live->waitEnded(base::deadlineIn(kRetryPause));
  }
  // Not live any more: stop (and perhaps a newer start) already reset the
  // record, so the run leaves it alone.
}

}  // namespace receive
