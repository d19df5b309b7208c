/*
 * Implements the PulseAudio side shared by capture and playback: connecting, listing devices and
 * turning a device identifier into a server name. Callers take the loop lock and start an
 * asynchronous libpulse request. They then sleep in waitFor until a callback on the loop thread
 * signals them or the time-out passes. An identifier is a position in the index-sorted listing, so
 * the names given to the user and the later opening must both come from listPulseDevices. Failures
 * travel up as nullopt, a null connection or a wave-device code.
 */
#include "audio/pulse_client.h"

#include <algorithm>

#include "core/session_log.h"

namespace audio {

namespace {

constexpr const char* kClientName = "DI Vadir Sonvale";

// Lists through pa_context_get_source_info_list or _sink_info_list; `Info`
// is the matching pa_source_info or pa_sink_info.
template <class Info, class List>
std::optional<std::vector<PulseDevice>> listDevices(PulseConnection& c, List list) {
  // Lives on this stack frame while the loop thread fills it. That holds because finish() returns
  // only once the operation has ended or been cancelled, after which the callback no longer runs.
  struct Listing {
    pa_threaded_mainloop* loop;
    std::vector<PulseDevice> devices;
    bool finished = false;
  } listing{c.loop(), {}, false};
  PulseConnection::Lock lock(c);
  pa_operation* op = list(
      c.context(),
      [](pa_context*, const Info* info, int eol, void* user) {
        auto* l = static_cast<Listing*>(user);
        // A positive eol marks the end of the list and a negative one an error, so `finished`
        // stays false on error and the partial list is discarded.
        if (eol != 0) {
          l->finished = eol > 0;
          pa_threaded_mainloop_signal(l->loop, 0);
          return;
        }
        if (info && info->name)
          l->devices.push_back({info->index, info->name, info->description ? info->description : ""});
      },
      &listing);
  if (!c.finish(op) || !listing.finished) return std::nullopt;
  std::sort(listing.devices.begin(), listing.devices.end(),
            [](const PulseDevice& a, const PulseDevice& b) { return a.index < b.index; });
  return std::move(listing.devices);
}

}  // namespace

// Also cleans up after a connect() that gave up halfway, hence the null checks. The callback is
// removed before disconnecting so that it does not fire during the teardown. The lock must be
// released before the stop, which waits for a loop thread that needs it.
PulseConnection::~PulseConnection() {
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_);
  // Joins the loop's thread.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::unique_ptr<PulseConnection> PulseConnection::connect(int* error) {
  int ignored = 0;
  int& err = error ? *error : ignored;
  // Stands for the early returns below that have no context error to report.
  err = PA_ERR_INTERNAL;
  auto c = std::make_unique<PulseConnection>();
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return nullptr;
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), kClientName);
  if (!c->context_) return nullptr;
  pa_context_set_state_callback(c->context_, &PulseConnection::signalLoop, c->loop_);
  // Never start a server of our own: the sound comes from and goes to the
  // one the user (or PULSE_SERVER) has.
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    err = pa_context_errno(c->context_);
    return nullptr;
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
  // Declared after `c`, so on a failed return it unlocks before the connection is destroyed. On
  // success `c` is moved out first, and the lock still works because it holds its own loop
  // pointer.
  Lock lock(*c);
  // Ready here means settled: a refused connection also ends the wait, so the state is checked
  // again below.
  const bool ready = c->waitFor([&] {
    const auto s = pa_context_get_state(c->context_);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!ready || pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
    err = ready ? pa_context_errno(c->context_) : PA_ERR_TIMEOUT;
    return nullptr;
  }
  err = PA_OK;
  return c;
}

void logPulseFailure(PulseDeviceKind kind, MMResult code, int paError) {
  core::SessionLog log = core::openLog();
  log.printf("PulseAudio, %s (código %u): %s\n", kind == PulseDeviceKind::source ? "microfone" : "saída de áudio",
             static_cast<unsigned>(code), pa_strerror(paError));
}

bool PulseConnection::finish(pa_operation* op) {
  if (!op) return false;
  const bool finished = waitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  // Cancelling keeps a late reply from calling back into the caller's expired locals.
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  return finished;
}

MMResult PulseConnection::awaitStream(pa_stream* stream) {
  const bool ready = waitFor([&] {
    const auto s = pa_stream_get_state(stream);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
  });
  if (ready && pa_stream_get_state(stream) == PA_STREAM_READY) return kMMNoError;
  return pa_context_errno(context_) == PA_ERR_NOENTITY ? kMMBadDeviceID : kMMAllocated;
}

std::optional<std::vector<PulseDevice>> listPulseDevices(PulseConnection& c, PulseDeviceKind kind) {
  if (kind == PulseDeviceKind::source)
    return listDevices<pa_source_info>(c, [](pa_context* ctx, pa_source_info_cb_t cb, void* user) {
      return pa_context_get_source_info_list(ctx, cb, user);
    });
  return listDevices<pa_sink_info>(c, [](pa_context* ctx, pa_sink_info_cb_t cb, void* user) {
    return pa_context_get_sink_info_list(ctx, cb, user);
  });
}

std::optional<std::vector<std::optional<std::string>>> pulseDeviceNames(PulseDeviceKind kind, std::size_t units) {
  auto c = PulseConnection::connect();
  if (!c) return std::nullopt;
  auto devices = listPulseDevices(*c, kind);
  if (!devices) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  // Keeps one entry per device in listing order: sinks with server indexes 0, 3 and 7 become
  // identifiers 0, 1 and 2.
  for (const auto& d : *devices)
    out.emplace_back(truncateUTF16(d.description.empty() ? d.name : d.description, units));
  return out;
}

std::expected<PulseOpening, MMResult> openPulseDevice(PulseDeviceKind kind, std::uint32_t device) {
  int error = PA_OK;
  PulseOpening opening{PulseConnection::connect(&error), {}};
  if (!opening.connection) {
    logPulseFailure(kind, kMMNoDriver, error);
    return std::unexpected(kMMNoDriver);
  }
  // For kWaveMapper the listing is skipped and the name stays empty.
  if (device != kWaveMapper) {
    auto devices = listPulseDevices(*opening.connection, kind);
    if (!devices) {
      PulseConnection::Lock lock(*opening.connection);
      logPulseFailure(kind, kMMNoDriver, pa_context_errno(opening.connection->context()));
      return std::unexpected(kMMNoDriver);
    }
    // With three devices, identifiers 0 to 2 pass and 3 is refused.
    if (device >= devices->size()) return std::unexpected(kMMBadDeviceID);
    opening.device = (*devices)[device].name;
  }
  return opening;
}

}  // namespace audio
