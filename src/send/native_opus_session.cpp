#include "send/native_opus_session.h"

#include <algorithm>
#include <array>
#include <memory>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/input_names.h"
#include "base/cancel.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/scope_exit.h"
#include "base/signal.h"
#include "base/spsc_ring.h"
#include "platform/thread.h"
#include "send/path_senders.h"
#include "transport/opus_ts_muxer.h"
#include "transport/srt_caller.h"

namespace send {
namespace {

using namespace std::chrono_literals;

constexpr int kSampleRate = 48000;
constexpr int kFrameSamples = 960;
constexpr std::size_t kFrameBytes = 1920;
constexpr int kOpusMaxPacket = 4000;
constexpr int kOpusComplexity = 5;
constexpr std::size_t kPacketQueueCapacity = 4;
// One muxed frame at most: the tables and the largest packet the encoder may write.
constexpr std::size_t kMuxedFrameBytes = transport::opusTSMuxer::maxFrameBytes(kOpusMaxPacket);
// The longest one wait for a capture buffer lasts (one buffer's time).
constexpr std::chrono::milliseconds kCaptureWait{20};

// Sender task: takes whole frames from the packet queue and sends each in
// messages of at most 1316 bytes. One failure ends it with a report. The
// socket is its own, so it also samples SRT's figures into `srt`, about once
// a second, and takes them away when it ends.
// The frame is sent straight from its slot in the ring, which goes back to
// the capture side once the last message has been handed to libsrt.
void runSender(std::stop_token token, transport::SrtCaller& caller, base::SpscRing& packets,
               base::Channel<base::Error>& errors, base::Signal& ended, transport::LinkSrtStats& srt) {
  base::ScopeExit signalEnd([&] { ended.close(); });
  base::ScopeExit noStats([&] { srt.clear(); });
  platform::nameThisThread("dv-send");
  (void)platform::raiseThisAudioThread();
  for (;;) {
    if (auto s = caller.sampleIfDue(base::unixMillis())) srt.publish(*s);
    std::span<const uint8_t> bytes;
    if (packets.take(bytes, token) != base::ChannelStatus::ok) return;
    for (std::size_t off = 0; off < bytes.size(); off += transport::kSrtLivePayloadSize) {
      const std::size_t len = std::min<std::size_t>(transport::kSrtLivePayloadSize, bytes.size() - off);
      if (!caller.sendMessage(bytes.subspan(off, len))) {
        errors.trySend(base::Error(kSendFailedText));
        return;
      }
    }
    packets.release();
  }
}

}  // namespace

base::Error nativeOpusSession(std::stop_token token, const NativeSessionArgs& args,
                              const NativeSendParts& parts) {
  // 1. Libraries.
  auto loaded = parts.native.load();
  if (!loaded) return loaded.error();
  const transport::NativeAudioAPI& api = **loaded;

  // 2-6. Address (the plain system lookup, no cache), socket, options,
  // stream ID, connection. Two paths: each connects on its own task, and
  // the session goes on once either is up.
  const transport::SrtCallerTexts texts{kSocketFailedText, kStreamIDRefusedText, kConnectFailedText};
  std::unique_ptr<PathSenders> paths;
  std::optional<transport::SrtCaller> caller;
  if (parts.server.linkPaths().twoPaths()) {
    paths = std::make_unique<PathSenders>(
        parts.native, parts.server, token,
        PathSendersArgs{args.sendID.text(), args.latency, texts, kSendFailedText, parts.logDir, kNativeSendLogPrefix},
        parts.link);
    if (auto up = paths->waitFirstUp(token); !up) return up.error();
  } else {
    auto opened = transport::SrtCaller::open(
        parts.native, parts.server, token,
        {transport::SrtDirection::sending, args.sendID.text(), args.latency, transport::ServerLookup::system, texts});
    if (!opened) return opened.error();
    caller.emplace(std::move(*opened));
  }
  if (token.stop_requested()) return base::stopError(token);

  // 7-8. Encoder.
  int code = 0;
  transport::OpusEncoder* enc = api.encoderCreate(kSampleRate, 1, transport::kOpusApplicationAudio, &code);
  if (enc == nullptr || code != transport::kOpusOK) {
    if (enc != nullptr) api.encoderDestroy(enc);
    return base::errorf("falha ao abrir Opus: %d", code);
  }
  base::ScopeExit destroyEncoder([&] { api.encoderDestroy(enc); });
  if (api.encoderCtl(enc, transport::kOpusSetBitrateRequest, static_cast<int>(args.bitrate.kbps() * 1000)) != 0 ||
      api.encoderCtl(enc, transport::kOpusSetVBRRequest, 0) != 0 ||
      api.encoderCtl(enc, transport::kOpusSetComplexityRequest, kOpusComplexity) != 0) {
    return base::Error(kOpusConfigFailedText);
  }

  // 9-10. Capture device.
  auto device = audio::nativeInputID(parts.waveIn, args.input);
  if (!device) return device.error();
  auto opened = parts.waveIn.open(*device);
  if (!opened) return base::errorf("falha ao abrir microfone: %u", opened.error());
  std::unique_ptr<audio::WaveIn> wave = std::move(*opened);
  base::ScopeExit closeWave([&] { wave->close(); });

  // 11. Buffers: prepared ones are handed back and unprepared on every way out.
  int prepared = 0;
  base::ScopeExit releaseBuffers([&] {
    if (prepared == 0) return;
    wave->reset();
    for (int i = 0; i < prepared; ++i) wave->unprepare(i);
  });
  for (int i = 0; i < audio::kWaveInBufferCount; ++i) {
    if (const auto r = wave->prepare(i); r != audio::kMMNoError) {
      return base::errorf("falha no buffer de captura: %u", r);
    }
    ++prepared;
    if (const auto r = wave->add(i); r != audio::kMMNoError) {
      return base::errorf("falha ao preparar captura: %u", r);
    }
  }

  // 12-13. Start; the link is up.
  if (const auto r = wave->start(); r != audio::kMMNoError) {
    return base::errorf("falha ao iniciar captura: %u", r);
  }
  {
    // Never "connected" after a stop (see SendLink::stopMu).
    std::lock_guard lock(parts.link.stopMu);
    if (token.stop_requested()) return base::stopError(token);
    parts.link.state.store(core::LinkState::connected);
  }
  parts.link.changed();

  // 14. Sender task. It is stopped and waited for before anything above is
  // released, so the socket is closed only after its last send returned.
  // Never blocks the capture: a full queue loses its oldest frame first.
  base::SpscRing packets(kPacketQueueCapacity, kMuxedFrameBytes);
  base::Channel<base::Error> errors(1);
  base::Signal senderEnded;
  base::CancelSource senderStop(token);
  std::jthread sender;
  if (caller) {
    sender = std::jthread(runSender, senderStop.token(), std::ref(*caller), std::ref(packets), std::ref(errors),
                          std::ref(senderEnded), std::ref(parts.link.srt));
  }
  base::ScopeExit stopSender([&] {
    senderStop.cancel();
    if (!sender.joinable()) return;
    senderEnded.wait();
    sender.join();
  });

  transport::opusTSMuxer muxer;
  std::vector<uint8_t> pending;  // the frame assembly buffer
  pending.reserve(kFrameBytes * 2);
  std::array<int16_t, kFrameSamples> samples{};
  std::array<uint8_t, kOpusMaxPacket> packet{};
  // Where a frame goes when the sender still holds the slot it would take:
  // muxed all the same, so the timestamps and counters of the frames after
  // it stay where a receiver expects them.
  std::array<uint8_t, kMuxedFrameBytes> lostFrame{};
  // A two-path link's frame, before each path copies it into its own queue.
  std::array<uint8_t, kMuxedFrameBytes> twoPathFrame{};

  std::uint64_t overruns = 0;  // the device's count already passed on
  for (int index = 0;;) {
    if (token.stop_requested()) return base::stopError(token);
    if (auto err = errors.tryReceive()) return *err;
    if (auto err = paths ? paths->allDown() : std::nullopt) return *err;
    // The device wakes this as soon as the buffer is full; the bound keeps
    // the stop and the sender's errors looked at while capture is silent.
    if (!wave->waitDone(index, kCaptureWait)) continue;
    if (const std::uint64_t now = wave->overruns(); now != overruns) {
      parts.link.captureOverruns.fetch_add(static_cast<int64_t>(now - overruns), std::memory_order_relaxed);
      overruns = now;
    }
    const uint32_t recorded = wave->bytesRecorded(index);
    if (recorded > audio::kWaveInBufferBytes) return base::Error(kBadCaptureText);
    const auto data = wave->data(index);
    pending.insert(pending.end(), data.begin(), data.begin() + recorded);

    std::size_t used = 0;
    while (pending.size() - used >= kFrameBytes) {
      const std::span<const uint8_t> pcm(pending.data() + used, kFrameBytes);
      used += kFrameBytes;
      // A frame captured while the link is being stopped must not light
      // the meter again after stopSend has cleared it.
      if (!audio::meterUnlessStopped(parts.link.meters[core::LinkId::send], pcm, token)) {
        return base::stopError(token);
      }
      std::memcpy(samples.data(), pcm.data(), kFrameBytes);  // 16-bit little-endian, as the host
      const int32_t n = api.encode(enc, samples.data(), kFrameSamples, packet.data(), kOpusMaxPacket);
      if (n < 0) return base::errorf("falha ao codificar Opus: %d", static_cast<int>(n));
      parts.link.sentBytes.fetch_add(n);
      const std::span<const uint8_t> opus(packet.data(), static_cast<std::size_t>(n));
      if (paths) {
        // Each path copies the frame into its own queue.
        paths->offer(std::span<const uint8_t>(twoPathFrame.data(), muxer.frameInto(opus, twoPathFrame)));
      } else if (const auto slot = packets.reserveDroppingOldest(); !slot.empty()) {
        packets.commit(muxer.frameInto(opus, slot));
      } else {
        (void)muxer.frameInto(opus, lostFrame);
      }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));

    if (const auto r = wave->add(index); r != audio::kMMNoError) {
      return base::errorf("falha na captura contínua: %u", r);
    }
    index = (index + 1) % audio::kWaveInBufferCount;
  }
}

}  // namespace send
