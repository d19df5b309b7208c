// What wave_in_pulse.cpp and wave_out_pulse.cpp share: a private
// connection to the PulseAudio server and the device listings.
//
// Every driver call opens a connection of its own — a threaded main loop
// and a context — so nothing is shared between threads and nothing outlives
// the object that asked. Devices (sources for capture, sinks for playback)
// are listed in the server's index order, which is the order they appeared
// in and stays put while the server runs, so a device identifier means the
// same device from one listing to the next.
#pragma once

#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/wave_in.h"  // MMResult and the codes

namespace audio {

inline constexpr pa_usec_t kPulseServerTimeoutUs = 5 * PA_USEC_PER_SEC;

// A connected context on its own main loop thread. The loop's lock guards
// everything the callbacks touch.
class PulseConnection {
 public:
  PulseConnection() = default;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection();

  // Null when the server cannot be reached within the time-out; then
  // `error`, when given, holds the PulseAudio error code (PA_ERR_…).
  static std::unique_ptr<PulseConnection> connect(int* error = nullptr);

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  struct Lock {
    explicit Lock(const PulseConnection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    pa_threaded_mainloop* loop;
  };

  // With the lock held: waits until done() holds or the server time-out
  // passes. True when done() held.
  template <class Done>
  bool waitFor(Done done) {
    if (done()) return true;
    bool expired = false;
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool* expired;
    } alarm{loop_, &expired};
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + kPulseServerTimeoutUs,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
          auto* a = static_cast<Alarm*>(user);
          *a->expired = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    while (!done() && !expired) pa_threaded_mainloop_wait(loop_);
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
  }

  // With the lock held: waits for `op` to end, cancels it when it does not
  // within the time-out, and drops it. True when it ended. A null `op`
  // (the call was refused) is false.
  bool finish(pa_operation* op);

  // With the lock held: runs an operation to its end. False when it failed,
  // was cancelled or timed out.
  template <class Start>
  bool run(Start start) {
    bool ok = false;
    struct Result {
      pa_threaded_mainloop* loop;
      bool* ok;
    } result{loop_, &ok};
    pa_operation* op = start(
        [](auto*, int success, void* user) {
          auto* r = static_cast<Result*>(user);
          *r->ok = success != 0;
          pa_threaded_mainloop_signal(r->loop, 0);
        },
        &result);
    return finish(op) && ok;
  }

  // With the lock held, after pa_stream_connect_record/_playback: waits for
  // the stream to become ready. kMMBadDeviceID when the server has no such
  // device, kMMAllocated for any other refusal.
  MMResult awaitStream(pa_stream* stream);

  static void signalLoop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

enum class PulseDeviceKind { source, sink };

// The callers report wave-device codes only ("falha ao abrir microfone: 6"),
// which say nothing of the cause; this writes one line to divadir.log with
// PulseAudio's own text for `paError` beside that code, e.g.
// "PulseAudio, microfone (código 6): Connection refused".
void logPulseFailure(PulseDeviceKind kind, MMResult code, int paError);

struct PulseDevice {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
};

// Every device of the kind, in index order; nullopt when the server does
// not answer.
std::optional<std::vector<PulseDevice>> listPulseDevices(PulseConnection& c, PulseDeviceKind kind);

// What a driver's devices() gives: each device's description (what desktop
// mixers show, and what Wine's winmm shows for the same device) cut to
// `units` UTF-16 units as szPname is, or its name when it has no
// description. Nullopt when the server cannot be reached or does not answer.
std::optional<std::vector<std::optional<std::string>>> pulseDeviceNames(PulseDeviceKind kind, std::size_t units);

// A connection for a driver's open(), with the server name of the device
// identifier `device` (empty for kWaveMapper: the server's default).
// kMMNoDriver when the server cannot be reached or does not answer (logged
// with logPulseFailure), kMMBadDeviceID when there is no such device.
struct PulseOpening {
  std::unique_ptr<PulseConnection> connection;
  std::string device;
};
std::expected<PulseOpening, MMResult> openPulseDevice(PulseDeviceKind kind, std::uint32_t device);

// An open device's stream and buffers, the part both directions share. One
// thread drives it; the loop thread fills (capture) or drains (playback) the
// queued buffers. `Buffer` has `bytes`, an atomic `done` and the `prepared`
// and `queued` flags, which live under the loop lock. A broken stream
// (server gone, device removed) hands every queued buffer back.
template <class Interface, class Buffer, int Count>
class PulseStreamDevice : public Interface {
 public:
  MMResult prepare(int buffer) override { return setPrepared(buffer, true); }
  MMResult unprepare(int buffer) override { return setPrepared(buffer, false); }

  MMResult close() override {
    if (closed_) return kMMInvalidHandle;
    {
      PulseConnection::Lock lock(*connection_);
      if (!queue_.empty()) return kWaveStillPlaying;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    connection_.reset();
    closed_ = true;
    return kMMNoError;
  }

  bool done(int buffer) const override {
    return valid(buffer) && buffers_[buffer].done.load(std::memory_order_acquire);
  }

  std::span<const std::uint8_t> data(int buffer) const override {
    if (!valid(buffer)) return {};
    return buffers_[buffer].bytes;
  }

  // Why the server refused the stream (PA_ERR_…), after a failed connect.
  int refusal() const {
    PulseConnection::Lock lock(*connection_);
    return pa_context_errno(connection_->context());
  }

  bool waitDone(int buffer, std::chrono::milliseconds limit) override {
    std::unique_lock lock(doneMu_);
    doneCv_.wait_for(lock, limit, [&] { return done(buffer) || !valid(buffer); });
    return done(buffer);
  }

 protected:
  explicit PulseStreamDevice(std::unique_ptr<PulseConnection> connection)
      : connection_(std::move(connection)) {}

  static bool valid(int buffer) { return buffer >= 0 && buffer < Count; }

  // Loop lock held: a 16-bit mono stream at `rate` with its state watched.
  // False when the server refused it.
  bool newStream(const char* name, std::uint32_t rate) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
    stream_ = pa_stream_new(connection_->context(), name, &spec, nullptr);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, &PulseStreamDevice::onState, this);
    return true;
  }

  // Loop lock held. Queued buffers go back in queue order, as winmm's reset
  // returns them.
  void handBackQueued() {
    for (int i : queue_) {
      Buffer& b = buffers_[i];
      b.queued = false;
      markDone(b);
    }
    queue_.clear();
  }

  // Loop lock held: the buffer is the driving thread's again; a waitDone
  // wakes for it.
  void markDone(Buffer& b) {
    b.done.store(true, std::memory_order_release);
    // Taking the lock orders the store before a waiter's check, so the
    // notification cannot fall between its check and its sleep.
    { std::lock_guard lock(doneMu_); }
    doneCv_.notify_all();
  }

  // Loop lock held: kMMNoDriver for a broken stream, whose cause goes to the
  // log the first time only (the caller then ends its session).
  MMResult brokenStream(PulseDeviceKind kind) {
    if (!brokenLogged_) {
      brokenLogged_ = true;
      logPulseFailure(kind, kMMNoDriver, brokenError_);
    }
    return kMMNoDriver;
  }

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  std::array<Buffer, Count> buffers_;
  std::deque<int> queue_;  // under the loop lock
  bool broken_ = false;    // under the loop lock
  int brokenError_ = 0;    // under the loop lock: why the stream broke
  bool brokenLogged_ = false;  // under the loop lock
  bool closed_ = false;    // the driving thread's
  std::mutex doneMu_;      // waitDone's; taken after the loop lock, never before it
  std::condition_variable doneCv_;

 private:
  MMResult setPrepared(int buffer, bool prepared) {
    if (closed_) return kMMInvalidHandle;
    if (!valid(buffer)) return kMMInvalidParam;
    PulseConnection::Lock lock(*connection_);
    Buffer& b = buffers_[buffer];
    if (b.queued) return kWaveStillPlaying;
    b.prepared = prepared;
    return kMMNoError;
  }

  static void onState(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStreamDevice*>(user);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      if (!self->broken_) self->brokenError_ = pa_context_errno(pa_stream_get_context(s));
      self->broken_ = true;
      self->handBackQueued();
    }
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }
};

}  // namespace audio
