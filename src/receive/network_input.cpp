#include "receive/network_input.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <utility>

#include "base/clock.h"
#include "platform/thread.h"

namespace receive {

networkAudioInput::networkAudioInput(transport::SrtCaller caller, std::stop_token parent, InputStatsHook onStats)
    : networkAudioInput(std::make_unique<CallerSource>(std::move(caller)), std::move(parent), std::move(onStats)) {}

networkAudioInput::networkAudioInput(std::unique_ptr<InputSource> source, std::stop_token parent,
                                     InputStatsHook onStats)
    : source_(std::move(source)),
      onStats_(std::move(onStats)),
      ctx_(std::move(parent)),
      reader_([this] { readerTask(); }) {}

networkAudioInput::~networkAudioInput() { close(); }

void networkAudioInput::close() {
  std::lock_guard lock(closeMu_);
  ctx_.cancel();
  done_.wait();
  if (reader_.joinable()) reader_.join();
}

std::optional<base::Error> networkAudioInput::error() const {
  std::lock_guard lock(errMu_);
  return err_;
}

void networkAudioInput::readerTask() {
  // One buffer for every receive; each payload is copied once, into its slot.
  std::vector<char> buffer(transport::kSrtLivePayloadSize);
  const std::stop_token ctx = ctx_.token();
  platform::nameThisThread("dv-srt-in");
  (void)platform::raiseThisAudioThread();
  while (!ctx.stop_requested()) {
    const int n = source_->receiveMessage(buffer);
    // Between receives, never more than a receive time-out apart.
    if (onStats_) {
      if (auto s = source_->sampleIfDue(base::unixMillis())) onStats_(*s);
    }
    if (n < 1) {
      // The receive time-out also lands here; only a socket that is no
      // longer connected means the link is gone.
      if (source_->connected()) continue;
      std::lock_guard lock(errMu_);
      err_ = base::Error(kInputBrokenText);
      break;
    }
    bytes_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_acq_rel);
    std::int64_t none = 0;
    first_.compare_exchange_strong(none, base::unixMillis(), std::memory_order_acq_rel);
    // A full queue makes the reader wait: nothing is dropped, libsrt's own
    // buffer absorbs the difference.
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                                static_cast<std::size_t>(n));
    if (packets_.push(payload, ctx) != base::ChannelStatus::ok) break;
  }
  source_->close();
  packets_.close();
  done_.close();
}

std::size_t networkAudioInput::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  if (pendingOffset_ >= pending_.size()) {
    // Gives the payload read out back to the reader and holds the next one.
    if (packets_.take(pending_, ctx_.token()) != base::ChannelStatus::ok) {
      pending_ = {};
      return 0;  // cancelled, or the reader ended and the queue is drained
    }
    pendingOffset_ = 0;
    if (pending_.empty()) return 0;
  }
  const std::size_t n = std::min(into.size(), pending_.size() - pendingOffset_);
  std::memcpy(into.data(), pending_.data() + pendingOffset_, n);
  pendingOffset_ += n;
  return n;
}

transport::SrtCallerRequest receiveCallerRequest(std::string_view streamID, core::Latency latency) {
  return {transport::SrtDirection::receiving, std::string(streamID), latency, transport::ServerLookup::raced,
          {kInputSocketFailedText, kInputStreamIDRefusedText, kInputConnectFailedText}};
}

namespace {

base::Result<std::shared_ptr<networkAudioInput>> startInput(base::Result<transport::SrtCaller> caller,
                                                             std::stop_token token, InputStatsHook onStats) {
  if (!caller) return std::unexpected(caller.error());
  return std::make_shared<networkAudioInput>(std::move(*caller), std::move(token), std::move(onStats));
}

}  // namespace

base::Result<std::shared_ptr<networkAudioInput>> openNetworkAudioInput(
    transport::NativeAudio& native, transport::AudioServer& server, std::stop_token token,
    std::string_view streamID, core::Latency latency, InputStatsHook onStats) {
  return startInput(transport::SrtCaller::open(native, server, token, receiveCallerRequest(streamID, latency)),
                    token, std::move(onStats));
}

base::Result<std::shared_ptr<networkAudioInput>> openNetworkAudioInput(
    transport::NativeAudio& native, std::stop_token token, std::span<const std::uint8_t> address,
    std::uint16_t port, std::string_view streamID, core::Latency latency, InputStatsHook onStats) {
  return startInput(
      transport::SrtCaller::connect(native, token, address, port, receiveCallerRequest(streamID, latency)), token,
      std::move(onStats));
}

// ---- registry ---------------------------------------------------------------

namespace {

// Never destroyed: libVLC threads may still call the read callback while
// static destructors run at exit.
struct InputRegistry {
  std::shared_mutex mu;
  std::map<std::uintptr_t, std::shared_ptr<networkAudioInput>> inputs;
  std::atomic<std::uintptr_t> next{1};
};

InputRegistry& registry() {
  static InputRegistry* r = new InputRegistry;
  return *r;
}

std::ptrdiff_t mediaRead(void* opaque, unsigned char* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0 || length > kMaxMediaReadLength) return 0;
  // The lock is held only for the lookup: a read may wait for data, and the
  // tear-down cancels the input before it removes the entry.
  auto input = findNetworkInput(reinterpret_cast<std::uintptr_t>(opaque));
  if (!input) return 0;
  return static_cast<std::ptrdiff_t>(input->read({buffer, length}));
}

}  // namespace

std::uintptr_t registerNetworkInput(std::shared_ptr<networkAudioInput> input) {
  InputRegistry& r = registry();
  const std::uintptr_t id = r.next.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(r.mu);
  r.inputs.emplace(id, std::move(input));
  return id;
}

void unregisterNetworkInput(std::uintptr_t id) {
  InputRegistry& r = registry();
  std::shared_ptr<networkAudioInput> gone;  // released outside the lock
  std::unique_lock lock(r.mu);
  if (auto it = r.inputs.find(id); it != r.inputs.end()) {
    gone = std::move(it->second);
    r.inputs.erase(it);
  }
  lock.unlock();
}

std::shared_ptr<networkAudioInput> findNetworkInput(std::uintptr_t id) {
  InputRegistry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.inputs.find(id);
  return it == r.inputs.end() ? nullptr : it->second;
}

std::size_t registeredNetworkInputs() {
  InputRegistry& r = registry();
  std::shared_lock lock(r.mu);
  return r.inputs.size();
}

MediaReadCallback nativeInputReadCallback() { return &mediaRead; }

}  // namespace receive
