// wave_out.h on PulseAudio (PipeWire's pulse server serves it too).
//
// Like the capture side (wave_in_pulse.cpp), every driver call opens a
// private connection of its own (audio/pulse_client.h), and the sinks in
// the server's index order are the devices, named by their description cut
// to 31 UTF-16 units as szPname is (Wine's winmm shows the same names for
// the same sinks).
//
// Buffers reach the server only when it asks for data, so a written buffer
// is "done" once the server has taken the last of it. The stream asks for a
// server-side buffer of two of our buffers (40 ms) and starts playing as soon
// as one buffer is there: what the sound waits behind is essentially our
// four 20 ms buffers, as with winmm. When nothing is written in time the
// server plays silence and starts again with the next buffer.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "audio/pulse_client.h"
#include "audio/wave_out.h"

namespace audio {

namespace {

struct PlaybackBuffer {
  std::array<std::uint8_t, kWaveOutBufferBytes> bytes{};
  std::size_t offset = 0;  // bytes already handed to the server; under the loop lock
  std::atomic<bool> done{false};
  bool prepared = false;  // under the loop lock
  bool queued = false;    // under the loop lock
};

class PulseWaveOut final : public PulseStreamDevice<WaveOut, PlaybackBuffer, kWaveOutBufferCount> {
 public:
  explicit PulseWaveOut(std::unique_ptr<PulseConnection> connection)
      : PulseStreamDevice(std::move(connection)) {}

  ~PulseWaveOut() override {
    if (closed_) return;
    reset();
    for (int i = 0; i < kWaveOutBufferCount; ++i) unprepare(i);
    close();
  }

  // Connects the playback stream. `sink` empty: the server's default sink.
  MMResult connect(const std::string& sink) {
    PulseConnection::Lock lock(*connection_);
    if (!newStream("reprodução", kWaveOutSampleRate)) return kMMNoMemory;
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
    return connection_->awaitStream(stream_);
  }

  MMResult write(int buffer, std::span<const std::uint8_t> pcm) override {
    if (closed_) return kMMInvalidHandle;
    if (!valid(buffer)) return kMMInvalidParam;
    PulseConnection::Lock lock(*connection_);
    PlaybackBuffer& b = buffers_[buffer];
    if (!b.prepared) return kWaveUnprepared;
    if (b.queued) return kWaveStillPlaying;
    // The stream broke (server gone, sink removed): nothing would ever play
    // this buffer, so say so instead of letting the playback wait.
    if (broken_) return brokenStream(PulseDeviceKind::sink);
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

 private:
  // Loop lock held: hands the server as much of the queued buffers as it
  // asks for, in queue order.
  void feed() {
    if (!stream_ || broken_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    std::size_t room = pa_stream_writable_size(stream_);
    if (room == static_cast<std::size_t>(-1)) return;
    room -= room % 2;  // whole samples only
    while (room > 0 && !queue_.empty()) {
      PlaybackBuffer& b = buffers_[queue_.front()];
      const std::size_t take = std::min(room, kWaveOutBufferBytes - b.offset);
      if (pa_stream_write(stream_, b.bytes.data() + b.offset, take, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return;
      b.offset += take;
      room -= take;
      if (b.offset == kWaveOutBufferBytes) {
        b.queued = false;
        queue_.pop_front();
        markDone(b);
      }
    }
  }

  static void onWrite(pa_stream*, std::size_t, void* user) { static_cast<PulseWaveOut*>(user)->feed(); }
};

class PulseWaveOutDriver final : public WaveOutDriver {
 public:
  std::vector<std::optional<std::string>> devices() override {
    auto names = deviceListing();
    return names ? std::move(*names) : std::vector<std::optional<std::string>>{};
  }

  std::optional<std::vector<std::optional<std::string>>> deviceListing() override {
    return pulseDeviceNames(PulseDeviceKind::sink, kWaveOutNameUnits);
  }

  std::expected<std::unique_ptr<WaveOut>, MMResult> open(std::uint32_t device) override {
    auto opening = openPulseDevice(PulseDeviceKind::sink, device);
    if (!opening) return std::unexpected(opening.error());
    auto w = std::make_unique<PulseWaveOut>(std::move(opening->connection));
    if (const MMResult r = w->connect(opening->device); r != kMMNoError) {
      logPulseFailure(PulseDeviceKind::sink, r, w->refusal());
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
