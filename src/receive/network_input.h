// The SRT reader of a receive session.
//
// libVLC never opens the network: each session connects its own SRT caller
// socket ("read:" + the link's ID), a reader task of the input drains it into
// a bounded queue, and libVLC pulls the bytes in order through the one
// process-wide media read callback, which finds the input by the identifier
// it was registered under.
//
//   auto in = receive::openNetworkAudioInput(native, server, token, "estudio", latency);
//   const std::uintptr_t id = receive::registerNetworkInput(*in);
//   ... libvlc_media_new_callbacks(..., receive::nativeInputReadCallback(), ..., (void*)id) ...
//   (*in)->cancel();                 // a read libVLC is blocked in returns 0 at once
//   ... stop the player ...
//   receive::unregisterNetworkInput(id);
//   (*in)->close();                  // the socket is closed, the reader joined
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/error.h"
#include "core/link_values.h"
#include "base/signal.h"
#include "base/spsc_ring.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"
#include "transport/srt_caller.h"
#include "transport/srt_stats.h"

namespace receive {

inline constexpr std::size_t kInputQueueCapacity = 32;
// The most libVLC may ask for in one read; anything larger reads as the end.
inline constexpr std::size_t kMaxMediaReadLength = 16777216;

inline constexpr const char* kInputSocketFailedText = "falha ao abrir a recepção";
inline constexpr const char* kInputStreamIDRefusedText = "identificação do link rejeitada";
inline constexpr const char* kInputConnectFailedText = "falha ao conectar a recepção";
inline constexpr const char* kInputBrokenText = "o link de áudio foi interrompido";

using InputBlock = std::vector<std::uint8_t>;

// Called by the reader task about once a second with the socket's figures.
using InputStatsHook = std::function<void(const transport::SrtStats&)>;

// Where an input's reader task takes the stream from: one SRT caller
// (CallerSource), or a link's two paths merged (path_merge.h). Used by the
// reader task alone.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // One message into `into`: its byte count, < 1 when nothing came within
  // the receive time-out or the source has ended (connected() tells).
  virtual int receiveMessage(std::span<char> into) = 0;
  // False once nothing more can come: the link broke.
  virtual bool connected() const = 0;
  // SRT's figures for the link when a second has passed since the last.
  virtual std::optional<transport::SrtStats> sampleIfDue(std::int64_t nowMS) = 0;
  // Releases what the source holds (sockets, tasks); called once, last.
  virtual void close() = 0;
};

// One connected receiving caller as a source.
class CallerSource final : public InputSource {
 public:
  explicit CallerSource(transport::SrtCaller caller) : caller_(std::move(caller)) {}
  int receiveMessage(std::span<char> into) override { return caller_.receiveMessage(into); }
  bool connected() const override { return caller_.connected(); }
  std::optional<transport::SrtStats> sampleIfDue(std::int64_t nowMS) override { return caller_.sampleIfDue(nowMS); }
  void close() override { caller_.close(); }

 private:
  transport::SrtCaller caller_;
};

class networkAudioInput {
 public:
  // Use openNetworkAudioInput. Takes over a connected receiving caller and
  // starts the reader task.
  networkAudioInput(transport::SrtCaller caller, std::stop_token parent, InputStatsHook onStats = {});
  // The same over any source (a link's two paths).
  networkAudioInput(std::unique_ptr<InputSource> source, std::stop_token parent, InputStatsHook onStats = {});
  // close().
  ~networkAudioInput();
  networkAudioInput(const networkAudioInput&) = delete;
  networkAudioInput& operator=(const networkAudioInput&) = delete;

  // Cancels ctx without waiting: a read() waiting for data returns 0, the
  // reader task leaves within one receive time-out.
  void cancel() noexcept { ctx_.cancel(); }
  // Cancels ctx and waits, without a time limit, until the reader task has
  // ended (socket closed) and is joined. Idempotent.
  void close();

  // Bytes of the next payload, in order; at most into.size() and never from
  // two payloads. 0 means the end: empty buffer, cancelled, or the reader
  // ended and everything queued was read. One reader at a time (libVLC's
  // input thread).
  std::size_t read(std::span<std::uint8_t> into);

  // Payload bytes received so far.
  std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_acquire); }
  // Unix milliseconds of the first payload, 0 until then.
  std::int64_t first() const noexcept { return first_.load(std::memory_order_acquire); }
  // Closed once the reader task has ended.
  const base::Signal& done() const noexcept { return done_; }
  // Why the reader ended on its own (the link broke); nullopt while it runs
  // or when it was cancelled.
  std::optional<base::Error> error() const;
  // Payloads waiting in the queue.
  std::size_t queued() const { return packets_.size(); }

 private:
  void readerTask();

  std::unique_ptr<InputSource> source_;  // the reader task's alone
  const InputStatsHook onStats_;

  base::CancelSource ctx_;
  // Payloads as they came, in slots allocated once; read() hands libVLC the
  // bytes straight from the slot it holds.
  base::SpscRing packets_{kInputQueueCapacity, transport::kSrtLivePayloadSize};
  base::Signal done_;
  std::span<const std::uint8_t> pending_;  // the held payload (read()'s own)
  std::size_t pendingOffset_ = 0;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::int64_t> first_{0};
  mutable std::mutex errMu_;
  std::optional<base::Error> err_;
  std::mutex closeMu_;
  std::jthread reader_;  // last: started once everything above exists
};

// What a receive link's caller is: reading "read:" + `streamID` with the
// link's latency, the server found by the race with its address cache, and
// the receive side's failure texts.
transport::SrtCallerRequest receiveCallerRequest(std::string_view streamID, core::Latency latency);

// openNetworkAudioInput: finds the audio server (resolveAudioServer),
// connects a receiving caller to it (libsrt only, through `native`) and
// starts the reader. The input's ctx ends with `token` too. `onStats` gets
// the socket's SRT figures while the reader runs.
base::Result<std::shared_ptr<networkAudioInput>> openNetworkAudioInput(
    transport::NativeAudio& native, transport::AudioServer& server, std::stop_token token,
    std::string_view streamID, core::Latency latency, InputStatsHook onStats = {});

// The same to a known address and port (a 4-byte IPv4 address or its
// 16-byte mapped form; anything else reads as 0.0.0.0).
base::Result<std::shared_ptr<networkAudioInput>> openNetworkAudioInput(
    transport::NativeAudio& native, std::stop_token token, std::span<const std::uint8_t> address,
    std::uint16_t port, std::string_view streamID, core::Latency latency, InputStatsHook onStats = {});

// ---- the input registry and the media read callback ------------------------

// libVLC's media read callback: (opaque, buffer, length) -> bytes, 0 = end.
using MediaReadCallback = std::ptrdiff_t (*)(void* opaque, unsigned char* buffer, std::size_t length);

// Enters the input under the next identifier (the first is 1; never reused).
std::uintptr_t registerNetworkInput(std::shared_ptr<networkAudioInput> input);
// Removing an identifier that is not there does nothing.
void unregisterNetworkInput(std::uintptr_t id);
std::shared_ptr<networkAudioInput> findNetworkInput(std::uintptr_t id);
std::size_t registeredNetworkInputs();

// The one process-wide media read callback: looks the opaque identifier up
// and reads from that input; an unknown identifier, a null buffer, a length
// of 0 or above kMaxMediaReadLength read as the end (0).
MediaReadCallback nativeInputReadCallback();

}  // namespace receive
