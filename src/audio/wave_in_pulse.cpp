// wave_in.h on PulseAudio (PipeWire's pulse server serves it too).
//
// Every driver call opens a private connection of its own
// (audio/pulse_client.h). The sources in the server's index order are the
// devices. A device's name is the source's description (what desktop
// mixers show, and what Wine's winmm shows for the same source, e.g.
// "Monitor of <sink description>"), cut to 31 UTF-16 units as szPname is;
// a source without a description goes by its name.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "audio/pulse_client.h"
#include "audio/wave_in.h"

namespace audio {

namespace {

struct CaptureBuffer {
  std::array<std::uint8_t, kWaveInBufferBytes> bytes{};
  std::atomic<std::uint32_t> recorded{0};
  std::atomic<bool> done{false};
  bool prepared = false;  // under the loop lock
  bool queued = false;    // under the loop lock
};

class PulseWaveIn final : public PulseStreamDevice<WaveIn, CaptureBuffer, kWaveInBufferCount> {
 public:
  explicit PulseWaveIn(std::unique_ptr<PulseConnection> connection)
      : PulseStreamDevice(std::move(connection)) {}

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
    if (!newStream("captura", kWaveInSampleRate)) return kMMNoMemory;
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
    return connection_->awaitStream(stream_);
  }

  MMResult add(int buffer) override {
    if (closed_) return kMMInvalidHandle;
    if (!valid(buffer)) return kMMInvalidParam;
    PulseConnection::Lock lock(*connection_);
    CaptureBuffer& b = buffers_[buffer];
    if (!b.prepared) return kWaveUnprepared;
    if (b.queued) return kWaveStillPlaying;
    // The stream broke (server gone, source removed): nothing will ever
    // fill this buffer, so say so instead of letting the sender wait.
    if (broken_) return brokenStream(PulseDeviceKind::source);
    b.recorded.store(0, std::memory_order_relaxed);
    b.done.store(false, std::memory_order_relaxed);
    b.queued = true;
    queue_.push_back(buffer);
    return kMMNoError;
  }

  MMResult start() override {
    if (closed_) return kMMInvalidHandle;
    PulseConnection::Lock lock(*connection_);
    if (broken_) return brokenStream(PulseDeviceKind::source);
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

  std::uint64_t overruns() const override { return overruns_.load(std::memory_order_relaxed); }

  std::uint32_t bytesRecorded(int buffer) const override {
    return valid(buffer) ? buffers_[buffer].recorded.load(std::memory_order_acquire) : 0;
  }

 private:
  // Loop thread, lock held.
  void deliver(const std::uint8_t* p, std::size_t n) {
    while (n > 0 && !queue_.empty()) {
      CaptureBuffer& b = buffers_[queue_.front()];
      const std::uint32_t have = b.recorded.load(std::memory_order_relaxed);
      const std::size_t take = std::min<std::size_t>(n, kWaveInBufferBytes - have);
      std::memcpy(b.bytes.data() + have, p, take);
      b.recorded.store(have + static_cast<std::uint32_t>(take), std::memory_order_relaxed);
      p += take;
      n -= take;
      if (have + take == kWaveInBufferBytes) {
        b.queued = false;
        queue_.pop_front();
        markDone(b);
      }
    }
    // Whatever is left found no buffer queued: lost, as with winmm, and
    // counted as an overrun.
    if (n > 0) overruns_.fetch_add(1, std::memory_order_relaxed);
  }

  static void onRead(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<PulseWaveIn*>(user);
    // peek says by itself when nothing is left (n == 0): no separate
    // readable-size call per fragment.
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      // data == nullptr is a hole: skipped, never filled with silence.
      if (data && self->running_) self->deliver(static_cast<const std::uint8_t*>(data), n);
      pa_stream_drop(s);
    }
  }

  bool running_ = false;  // under the loop lock
  std::atomic<std::uint64_t> overruns_{0};
};

class PulseWaveInDriver final : public WaveInDriver {
 public:
  std::vector<std::optional<std::string>> devices() override {
    auto names = pulseDeviceNames(PulseDeviceKind::source, kWaveInNameUnits);
    return names ? std::move(*names) : std::vector<std::optional<std::string>>{};
  }

  std::expected<std::unique_ptr<WaveIn>, MMResult> open(std::uint32_t device) override {
    auto opening = openPulseDevice(PulseDeviceKind::source, device);
    if (!opening) return std::unexpected(opening.error());
    auto w = std::make_unique<PulseWaveIn>(std::move(opening->connection));
    if (const MMResult r = w->connect(opening->device); r != kMMNoError) {
      logPulseFailure(PulseDeviceKind::source, r, w->refusal());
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
