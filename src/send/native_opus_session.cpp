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
// The longest one wait for a capture buffer lasts (one buffer's time).
constexpr std::chrono::milliseconds kCaptureWait{20};

using Packet = std::vector<uint8_t>;

// Sender task: takes whole frames from the packet queue and sends each in
// messages of at most 1316 bytes. One failure ends it with a report. The
// socket is its own, so it also samples SRT's figures into `srt`, about once
// a second, and takes them away when it ends.
void runSender(std::stop_token token, transport::SrtCaller& caller, base::Channel<Packet>& packets,
               base::Channel<base::Error>& errors, base::Signal& ended, transport::LinkSrtStats& srt) {
  base::ScopeExit signalEnd([&] { ended.close(); });
  base::ScopeExit noStats([&] { srt.clear(); });
  for (;;) {
    if (auto s = caller.sampleIfDue(base::unixMillis())) srt.publish(*s);
    auto next = packets.receive(token);
    if (!next) return;
    const std::span<const uint8_t> bytes = *next.value;
    for (std::size_t off = 0; off < bytes.size(); off += transport::kSrtLivePayloadSize) {
      const std::size_t len = std::min<std::size_t>(transport::kSrtLivePayloadSize, bytes.size() - off);
      if (!caller.sendMessage(bytes.subspan(off, len))) {
        errors.trySend(base::Error(kSendFailedText));
        return;
      }
    }
  }
}

// Never blocks the capture: a full queue loses its oldest frame first.
void offerPacket(base::Channel<Packet>& packets, Packet bytes) {
  if (packets.trySend(std::move(bytes))) return;
  (void)packets.tryReceive();
  (void)packets.trySend(std::move(bytes));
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
  base::Channel<Packet> packets(kPacketQueueCapacity);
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

  for (int index = 0;;) {
    if (token.stop_requested()) return base::stopError(token);
    if (auto err = errors.tryReceive()) return *err;
    if (auto err = paths ? paths->allDown() : std::nullopt) return *err;
    // The device wakes this as soon as the buffer is full; the bound keeps
    // the stop and the sender's errors looked at while capture is silent.
    if (!wave->waitDone(index, kCaptureWait)) continue;
    const uint32_t recorded = wave->bytesRecorded(index);
    if (recorded > audio::kWaveInBufferBytes) return base::Error(kBadCaptureText);
    const auto data = wave->data(index);
    pending.insert(pending.end(), data.begin(), data.begin() + recorded);

    std::size_t used = 0;
    while (pending.size() - used >= kFrameBytes) {
      const std::span<const uint8_t> pcm(pending.data() + used, kFrameBytes);
      used += kFrameBytes;
      {
        // A frame captured while the link is being stopped must not light
        // the meter again after stopSend has cleared it.
        std::lock_guard lock(parts.link.stopMu);
        if (token.stop_requested()) return base::stopError(token);
        audio::meterFromPCM(parts.link.meters, pcm, core::LinkId::send);
      }
      std::memcpy(samples.data(), pcm.data(), kFrameBytes);  // 16-bit little-endian, as the host
      const int32_t n = api.encode(enc, samples.data(), kFrameSamples, packet.data(), kOpusMaxPacket);
      if (n < 0) return base::errorf("falha ao codificar Opus: %d", static_cast<int>(n));
      parts.link.sentBytes.fetch_add(n);
      auto frame = muxer.frame(std::span<const uint8_t>(packet.data(), static_cast<std::size_t>(n)));
      if (paths) {
        paths->offer(frame);
      } else {
        offerPacket(packets, std::move(frame));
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
