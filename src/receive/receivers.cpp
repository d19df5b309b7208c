#include "receive/receivers.h"

#include <utility>

#include "audio/output_names.h"

namespace receive {

void receiver::meter(std::span<const std::uint8_t> pcm) { audio::updatePCMLevel(pcm, level); }

void receiver::clear() {
  level.clear();
  srt.clear();
  paths.clear();
}

Receivers::Receivers(ReceiveParts parts, audio::Meters& meters, core::LinkEvents& events)
    : parts_(std::move(parts)), events_(events) {
  for (std::size_t i = 0; i < core::kReceiveLinkCount; ++i) {
    links_[i] = std::make_unique<receiver>(core::receiveLink(i), meters[core::receiveLink(i)]);
  }
}

Receivers::~Receivers() {
  for (const auto& r : links_) stop(r->id);
  runs_.join();
}

bool Receivers::start(core::LinkId id, const ReceiveRequest& request) {
  receiver& r = link(id);
  if (r.wanted.exchange(true)) return false;

  auto live = std::make_shared<RunLive>();
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(r.sessionMu);
    r.session = live;
    epoch = r.epoch.fetch_add(1) + 1;
  }
  changed(id);  // the buttons follow `wanted` at once
  {
    std::lock_guard lock(r.sessionMu);
    r.activeID = request.streamID.text();
    r.activeLatencyMS = request.latency.ms();
    r.lastError.clear();
  }

  // A run ends on its live flag, not on its stop token.
  runs_.start([this, id, request, live, epoch](std::stop_token) { loop(id, request, live, epoch); });
  return true;
}

void Receivers::stop(core::LinkId id) {
  receiver& r = link(id);
  r.wanted.store(false);
  r.epoch.fetch_add(1);
  {
    std::lock_guard lock(r.sessionMu);
    if (r.session) r.session->store(false);
    r.session.reset();
    // Under the lock, so that nothing a finishing run does lands after these.
    r.clear();
    r.state.store(core::LinkState::stopped);
  }
  changed(id);
}

bool Receivers::waitTasksEnded(base::Deadline deadline) { return runs_.waitEnded(deadline); }

core::LinkRun Receivers::runOf(receiver& r, const LiveFlag& live, std::uint64_t epoch) {
  return core::LinkRun(
      core::LinkRecord{r.id, r.sessionMu, r.state, r.lastError, events_},
      [&r, live, epoch] { return live->load() && r.epoch.load() == epoch; },
      // The pause ends early, at once, when the run is stopped.
      [live](std::chrono::milliseconds pause) {
        (void)live->waitEnded(base::deadlineIn(pause));
        return live->load();
      });
}

ReceiveHooks Receivers::hooksFor(core::LinkId id, const LiveFlag& live, std::uint64_t epoch) {
  receiver& r = link(id);
  const core::LinkRun run = runOf(r, live, epoch);
  ReceiveHooks h;
  h.meter = [run, &r](std::span<const std::uint8_t> pcm) { run.ifLive([&] { r.meter(pcm); }); };
  h.clear = [run, &r] { run.ifLive([&] { r.clear(); }); };
  h.bytes = [run, &r](std::uint32_t n) { run.ifLive([&] { r.receivedBytes.fetch_add(n); }); };
  h.srt = [run, &r](const transport::SrtStats& s) { run.ifLive([&] { r.srt.publish(s); }); };
  h.ready = [run] { (void)run.setState(core::LinkState::connected); };
  h.path = [run, &r](const core::PathSnapshot& p) { run.ifLive([&] { r.paths.publish(p.path, p); }); };
  h.logName = std::string(core::linkNames(id).log);
  return h;
}

void Receivers::loop(core::LinkId id, const ReceiveRequest& request, LiveFlag live, std::uint64_t epoch) {
  receiver& r = link(id);
  const core::LinkRun run = runOf(r, live, epoch);
  run.run({parts_.logDir, "Falha na recepção IP", [&r] { r.clear(); }, {}},
          [&]() -> std::optional<core::AttemptEnd> {
            // The device numbers shift when a device before the chosen one
            // goes away, so the chosen name finds its device afresh each
            // time; while it is not there the attempt fails, and the link
            // never plays on another output in its place.
            const base::Result<std::uint32_t> device = audio::waveOutputID(parts_.waveOut, request.output);
            const ReceiveHooks hooks = hooksFor(id, live, epoch);
            const base::Status ended =
                device ? runVLCReceiver(parts_, request.streamID.text(), request.latency, *device, live, hooks)
                       : base::Status(std::unexpected(device.error()));
            if (ended) return core::AttemptEnd{};
            return core::AttemptEnd{core::LinkState::failed, ended.error().text};
          });
  // Not live any more: stop (and perhaps a newer start) already reset the
  // record, so the run leaves it alone.
}

}  // namespace receive
