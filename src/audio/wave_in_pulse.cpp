// wave_in.h on PulseAudio (PipeWire's pulse server serves it too).
//
// Every driver call opens a private connection of its own — a threaded main
// loop and a context — so nothing is shared between threads and nothing
// outlives the object that asked. Sources are listed in the server's index
// order, which is the order they appeared in and stays put while the server
// runs, so a device identifier means the same source from one listing to
// the next. A device's name is the source's description (what desktop
// mixers show, and what Wine's winmm shows for the same source, e.g.
// "Monitor of <sink description>"), cut to 31 UTF-16 units as szPname is;
// a source without a description goes by its name.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>

#include "audio/wave_in.h"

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

struct Source {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
};

// Every source, in index order; nullopt when the server does not answer.
std::optional<std::vector<Source>> listSources(PulseConnection& c) {
  struct Listing {
    pa_threaded_mainloop* loop;
    std::vector<Source> sources;
    bool finished = false;
  } listing{c.loop(), {}, false};
  PulseConnection::Lock lock(c);
  pa_operation* op = pa_context_get_source_info_list(
      c.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* l = static_cast<Listing*>(user);
        if (eol != 0) {
          l->finished = eol > 0;
          pa_threaded_mainloop_signal(l->loop, 0);
          return;
        }
        if (info && info->name)
          l->sources.push_back({info->index, info->name, info->description ? info->description : ""});
      },
      &listing);
  if (!op) return std::nullopt;
  const bool done = c.waitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!done || !listing.finished) return std::nullopt;
  std::sort(listing.sources.begin(), listing.sources.end(),
            [](const Source& a, const Source& b) { return a.index < b.index; });
  return std::move(listing.sources);
}

class PulseWaveIn final : public WaveIn {
 public:
  explicit PulseWaveIn(std::unique_ptr<PulseConnection> connection)
      : connection_(std::move(connection)) {}

  ~PulseWaveIn() override {
    if (closed_) return;
    reset();
    for (int i = 0; i < kWaveInBufferCount; ++i) unprepare(i);
    close();
  }

  // Connects the record stream, corked until start(). `source` empty: the
  // server's default source.
  MMResult connect(const std::string& source) {
    PulseConnection::Lock lock(*connection_);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kWaveInSampleRate, 1};
    stream_ = pa_stream_new(connection_->context(), "captura", &spec, nullptr);
    if (!stream_) return kMMNoMemory;
    pa_stream_set_state_callback(stream_, &PulseWaveIn::onState, this);
    pa_stream_set_read_callback(stream_, &PulseWaveIn::onRead, this);
    // Fragments of one buffer keep the capture latency at the 20 ms the
    // sender's buffers stand for.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kWaveInBufferBytes);
    // A chosen input stays that input: if it goes away the stream fails and
    // the sender finds out, instead of the server quietly moving the capture
    // to whatever source is left. The default input may follow the default.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (!source.empty()) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0)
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

  MMResult add(int buffer) override {
    if (closed_) return kMMInvalidHandle;
    if (!valid(buffer)) return kMMInvalidParam;
    PulseConnection::Lock lock(*connection_);
    Buffer& b = buffers_[buffer];
    if (!b.prepared) return kWaveUnprepared;
    if (b.queued) return kWaveStillPlaying;
    // The stream broke (server gone, source removed): nothing will ever
    // fill this buffer, so say so instead of letting the sender wait.
    if (broken_) return kMMNoDriver;
    b.recorded.store(0, std::memory_order_relaxed);
    b.done.store(false, std::memory_order_relaxed);
    b.queued = true;
    queue_.push_back(buffer);
    return kMMNoError;
  }

  MMResult start() override {
    if (closed_) return kMMInvalidHandle;
    PulseConnection::Lock lock(*connection_);
    if (broken_) return kMMNoDriver;
    running_ = true;
    if (!connection_->run([&](pa_stream_success_cb_t cb, void* user) {
          return pa_stream_cork(stream_, 0, cb, user);
        })) {
      running_ = false;
      return kMMError;
    }
    return kMMNoError;
  }

  MMResult reset() override {
    if (closed_) return kMMInvalidHandle;
    PulseConnection::Lock lock(*connection_);
    running_ = false;
    if (!broken_) {
      connection_->run([&](pa_stream_success_cb_t cb, void* user) {
        return pa_stream_cork(stream_, 1, cb, user);
      });
      connection_->run([&](pa_stream_success_cb_t cb, void* user) {
        return pa_stream_flush(stream_, cb, user);
      });
    }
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
      running_ = false;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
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

  std::uint32_t bytesRecorded(int buffer) const override {
    return valid(buffer) ? buffers_[buffer].recorded.load(std::memory_order_acquire) : 0;
  }

  std::span<const std::uint8_t> data(int buffer) const override {
    if (!valid(buffer)) return {};
    return buffers_[buffer].bytes;
  }

 private:
  struct Buffer {
    std::array<std::uint8_t, kWaveInBufferBytes> bytes{};
    std::atomic<std::uint32_t> recorded{0};
    std::atomic<bool> done{false};
    bool prepared = false;  // under the loop lock
    bool queued = false;    // under the loop lock
  };

  static bool valid(int buffer) { return buffer >= 0 && buffer < kWaveInBufferCount; }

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

  // Loop thread, lock held.
  void deliver(const std::uint8_t* p, std::size_t n) {
    while (n > 0 && !queue_.empty()) {
      Buffer& b = buffers_[queue_.front()];
      const std::uint32_t have = b.recorded.load(std::memory_order_relaxed);
      const std::size_t take = std::min<std::size_t>(n, kWaveInBufferBytes - have);
      std::memcpy(b.bytes.data() + have, p, take);
      b.recorded.store(have + static_cast<std::uint32_t>(take), std::memory_order_relaxed);
      p += take;
      n -= take;
      if (have + take == kWaveInBufferBytes) {
        b.queued = false;
        queue_.pop_front();
        b.done.store(true, std::memory_order_release);
      }
    }
    // Whatever is left found no buffer queued: lost, as with winmm.
  }

  static void onRead(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<PulseWaveIn*>(user);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      // data == nullptr is a hole: skipped, never filled with silence.
      if (data && self->running_) self->deliver(static_cast<const std::uint8_t*>(data), n);
      pa_stream_drop(s);
    }
  }

  static void onState(pa_stream* s, void* user) {
    auto* self = static_cast<PulseWaveIn*>(user);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      self->broken_ = true;
      self->handBackQueued();
    }
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  std::array<Buffer, kWaveInBufferCount> buffers_;
  std::deque<int> queue_;  // under the loop lock
  bool running_ = false;   // under the loop lock
  bool broken_ = false;    // under the loop lock
  bool closed_ = false;    // the driving thread's
};

class PulseWaveInDriver final : public WaveInDriver {
 public:
  std::vector<std::optional<std::string>> devices() override {
    std::vector<std::optional<std::string>> out;
    auto c = PulseConnection::connect();
    if (!c) return out;
    auto sources = listSources(*c);
    if (!sources) return out;
    for (const auto& s : *sources)
      out.emplace_back(truncateUTF16(s.description.empty() ? s.name : s.description, kWaveInNameUnits));
    return out;
  }

  std::expected<std::unique_ptr<WaveIn>, MMResult> open(std::uint32_t device) override {
    auto c = PulseConnection::connect();
    if (!c) return std::unexpected(kMMNoDriver);
    std::string source;
    if (device != kWaveMapper) {
      auto sources = listSources(*c);
      if (!sources) return std::unexpected(kMMNoDriver);
      if (device >= sources->size()) return std::unexpected(kMMBadDeviceID);
      source = (*sources)[device].name;
    }
    auto w = std::make_unique<PulseWaveIn>(std::move(c));
    if (const MMResult r = w->connect(source); r != kMMNoError) {
      // Nothing queued yet; close() tears the half-made stream down.
      w->close();
      return std::unexpected(r);
    }
    return w;
  }
};

}  // namespace

std::unique_ptr<WaveInDriver> systemWaveIn() { return std::make_unique<PulseWaveInDriver>(); }

}  // namespace audio
