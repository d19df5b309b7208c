// wave_out.h on PulseAudio (PipeWire's pulse server serves it too).
//
// Like the capture side (wave_in_pulse.cpp), every driver call opens a
// private connection of its own, and the sinks in the server's index order
// are the devices, named by their description cut to 31 UTF-16 units as
// szPname is (Wine's winmm shows the same names for the same sinks).
//
// Buffers reach the server only when it asks for data, so a written buffer
// is "done" once the server has taken the last of it. The stream asks for a
// server-side buffer of two of our buffers (40 ms) and starts playing as soon
// as one buffer is there: what the sound waits behind is essentially our
// four 20 ms buffers, as with winmm. When nothing is written in time the
// server plays silence and starts again with the next buffer.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>

#include "audio/wave_out.h"

namespace audio {

namespace {

constexpr pa_usec_t kServerTimeoutUs = 5 * PA_USEC_PER_SEC;
constexpr const char* kClientName = "DI Vadir Sonvale";

// A connected context on its own main loop thread. The loop's lock guards
// everything the callbacks touch.
class PulseConnection {
 public:
  PulseConnection() = default;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  ~PulseConnection() {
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

  // Null when the server cannot be reached within the time-out.
  static std::unique_ptr<PulseConnection> connect() {
    auto c = std::make_unique<PulseConnection>();
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return nullptr;
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), kClientName);
    if (!c->context_) return nullptr;
    pa_context_set_state_callback(c->context_, &PulseConnection::signalLoop, c->loop_);
    // Never start a server of our own: the capture goes to the one the user
    // (or PULSE_SERVER) has.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
    Lock lock(*c);
    const bool ready = c->waitFor([&] {
      const auto s = pa_context_get_state(c->context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(c->context_) != PA_CONTEXT_READY) return nullptr;
    return c;
  }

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
        context_, pa_rtclock_now() + kServerTimeoutUs,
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
    if (!op) return false;
    const bool finished = waitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    return finished && ok;
  }

  static void signalLoop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct Sink {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
};

// Every sink, in index order; nullopt when the server does not answer.
std::optional<std::vector<Sink>> listSinks(PulseConnection& c) {
  struct Listing {
    pa_threaded_mainloop* loop;
    std::vector<Sink> sinks;
    bool finished = false;
  } listing{c.loop(), {}, false};
  PulseConnection::Lock lock(c);
  pa_operation* op = pa_context_get_sink_info_list(
      c.context(),
      [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* l = static_cast<Listing*>(user);
        if (eol != 0) {
          l->finished = eol > 0;
          pa_threaded_mainloop_signal(l->loop, 0);
          return;
        }
        if (info && info->name)
          l->sinks.push_back({info->index, info->name, info->description ? info->description : ""});
      },
      &listing);
  if (!op) return std::nullopt;
  const bool done = c.waitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!done || !listing.finished) return std::nullopt;
  std::sort(listing.sinks.begin(), listing.sinks.end(),
            [](const Sink& a, const Sink& b) { return a.index < b.index; });
  return std::move(listing.sinks);
}

class PulseWaveOut final : public WaveOut {
 public:
  explicit PulseWaveOut(std::unique_ptr<PulseConnection> connection)
      : connection_(std::move(connection)) {}

  ~PulseWaveOut() override {
    if (closed_) return;
    reset();
    for (int i = 0; i < kWaveOutBufferCount; ++i) unprepare(i);
    close();
  }

  // Connects the playback stream. `sink` empty: the server's default sink.
  MMResult connect(const std::string& sink) {
    PulseConnection::Lock lock(*connection_);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kWaveOutSampleRate, 1};
    stream_ = pa_stream_new(connection_->context(), "reprodução", &spec, nullptr);
    if (!stream_) return kMMNoMemory;
    pa_stream_set_state_callback(stream_, &PulseWaveOut::onState, this);
    pa_stream_set_write_callback(stream_, &PulseWaveOut::onWrite, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(2 * kWaveOutBufferBytes);
    attr.prebuf = static_cast<std::uint32_t>(kWaveOutBufferBytes);
    attr.minreq = static_cast<std::uint32_t>(kWaveOutBufferBytes / 4);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // A chosen output stays that output: if it goes away the stream fails
    // and the playback finds out. The default output may follow the default.
    auto flags = PA_STREAM_ADJUST_LATENCY;
    if (!sink.empty()) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &attr, flags,
                                   nullptr, nullptr) < 0)
      return kMMError;
    const bool ready = connection_->waitFor([&] {
      const auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (ready && pa_stream_get_state(stream_) == PA_STREAM_READY) return kMMNoError;
    return pa_context_errno(connection_->context()) == PA_ERR_NOENTITY ? kMMBadDeviceID : kMMAllocated;
  }

  MMResult prepare(int buffer) override {
    if (closed_) return kMMInvalidHandle;
    if (!valid(buffer)) return kMMInvalidParam;
    PulseConnection::Lock lock(*connection_);
    Buffer& b = buffers_[buffer];
    if (b.queued) return kWaveStillPlaying;
    b.prepared = true;
    return kMMNoError;
  }

  MMResult write(int buffer, std::span<const std::uint8_t> pcm) override {
    if (closed_) return kMMInvalidHandle;
    if (!valid(buffer)) return kMMInvalidParam;
    PulseConnection::Lock lock(*connection_);
    Buffer& b = buffers_[buffer];
    if (!b.prepared) return kWaveUnprepared;
    if (b.queued) return kWaveStillPlaying;
    // The stream broke (server gone, sink removed): nothing would ever play
    // this buffer, so say so instead of letting the playback wait.
    if (broken_) return kMMNoDriver;
    const std::size_t n = std::min(pcm.size(), kWaveOutBufferBytes);
    std::memcpy(b.bytes.data(), pcm.data(), n);
    std::memset(b.bytes.data() + n, 0, kWaveOutBufferBytes - n);
    b.offset = 0;
    b.done.store(false, std::memory_order_relaxed);
    b.queued = true;
    queue_.push_back(buffer);
    feed();
    return kMMNoError;
  }

  MMResult reset() override {
    if (closed_) return kMMInvalidHandle;
    PulseConnection::Lock lock(*connection_);
    // What the server still holds is dropped too: reset cuts the sound.
    if (!broken_)
      connection_->run([&](pa_stream_success_cb_t cb, void* user) {
        return pa_stream_flush(stream_, cb, user);
      });
    handBackQueued();
    return kMMNoError;
  }

  MMResult unprepare(int buffer) override {
    if (closed_) return kMMInvalidHandle;
    if (!valid(buffer)) return kMMInvalidParam;
    PulseConnection::Lock lock(*connection_);
    Buffer& b = buffers_[buffer];
    if (b.queued) return kWaveStillPlaying;
    b.prepared = false;
    return kMMNoError;
  }

  MMResult close() override {
    if (closed_) return kMMInvalidHandle;
    {
      PulseConnection::Lock lock(*connection_);
      if (!queue_.empty()) return kWaveStillPlaying;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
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

 private:
  struct Buffer {
    std::array<std::uint8_t, kWaveOutBufferBytes> bytes{};
    std::size_t offset = 0;  // bytes already handed to the server; under the loop lock
    std::atomic<bool> done{false};
    bool prepared = false;  // under the loop lock
    bool queued = false;    // under the loop lock
  };

  static bool valid(int buffer) { return buffer >= 0 && buffer < kWaveOutBufferCount; }

  // Loop lock held. Queued buffers go back in queue order, as winmm's reset
  // returns them.
  void handBackQueued() {
    for (int i : queue_) {
      Buffer& b = buffers_[i];
      b.queued = false;
      b.done.store(true, std::memory_order_release);
    }
    queue_.clear();
  }

  // Loop lock held: hands the server as much of the queued buffers as it
  // asks for, in queue order.
  void feed() {
    if (!stream_ || broken_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    std::size_t room = pa_stream_writable_size(stream_);
    if (room == static_cast<std::size_t>(-1)) return;
    room -= room % 2;  // whole samples only
    while (room > 0 && !queue_.empty()) {
      Buffer& b = buffers_[queue_.front()];
      const std::size_t take = std::min(room, kWaveOutBufferBytes - b.offset);
      if (pa_stream_write(stream_, b.bytes.data() + b.offset, take, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return;
      b.offset += take;
      room -= take;
      if (b.offset == kWaveOutBufferBytes) {
        b.queued = false;
        queue_.pop_front();
        b.done.store(true, std::memory_order_release);
      }
    }
  }

  static void onWrite(pa_stream*, std::size_t, void* user) { static_cast<PulseWaveOut*>(user)->feed(); }

  static void onState(pa_stream* s, void* user) {
    auto* self = static_cast<PulseWaveOut*>(user);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      self->broken_ = true;
      self->handBackQueued();
    }
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  std::array<Buffer, kWaveOutBufferCount> buffers_;
  std::deque<int> queue_;  // under the loop lock
  bool broken_ = false;    // under the loop lock
  bool closed_ = false;    // the driving thread's
};

class PulseWaveOutDriver final : public WaveOutDriver {
 public:
  std::vector<std::optional<std::string>> devices() override {
    std::vector<std::optional<std::string>> out;
    auto c = PulseConnection::connect();
    if (!c) return out;
    auto sinks = listSinks(*c);
    if (!sinks) return out;
    for (const auto& s : *sinks)
      out.emplace_back(truncateUTF16(s.description.empty() ? s.name : s.description, kWaveOutNameUnits));
    return out;
  }

  std::expected<std::unique_ptr<WaveOut>, MMResult> open(std::uint32_t device) override {
    auto c = PulseConnection::connect();
    if (!c) return std::unexpected(kMMNoDriver);
    std::string sink;
    if (device != kWaveMapper) {
      auto sinks = listSinks(*c);
      if (!sinks) return std::unexpected(kMMNoDriver);
      if (device >= sinks->size()) return std::unexpected(kMMBadDeviceID);
      sink = (*sinks)[device].name;
    }
    auto w = std::make_unique<PulseWaveOut>(std::move(c));
    if (const MMResult r = w->connect(sink); r != kMMNoError) {
      // Nothing queued yet; close() tears the half-made stream down.
      w->close();
      return std::unexpected(r);
    }
    return w;
  }
};

}  // namespace

std::unique_ptr<WaveOutDriver> systemWaveOut() { return std::make_unique<PulseWaveOutDriver>(); }

}  // namespace audio
