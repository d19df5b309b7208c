#include "receive/network_input.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <utility>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "transport/audio_server.h"

namespace receive {

std::array<std::uint8_t, 16> inputSocketAddress(std::span<const std::uint8_t> address,
                                                std::uint16_t port) {
  std::array<std::uint8_t, 16> sa{};
  const std::uint16_t family = 2;  // AF_INET
  std::memcpy(sa.data(), &family, sizeof family);
  sa[2] = static_cast<std::uint8_t>(port >> 8);
  sa[3] = static_cast<std::uint8_t>(port & 0xff);
  if (address.size() == 4) {
    std::copy(address.begin(), address.end(), sa.begin() + 4);
  } else if (address.size() == 16 &&
             std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
             address[10] == 0xff && address[11] == 0xff) {
    std::copy(address.begin() + 12, address.end(), sa.begin() + 4);
  }
  return sa;
}

networkAudioInput::networkAudioInput(const transport::NativeAudioAPI& api, transport::SrtSocket socket,
                                     transport::SrtRecvMsgFn* recvMsg,
                                     transport::SrtGetSockStateFn* sockState, std::stop_token parent,
                                     InputStatsHook onStats)
    : api_(api),
      socket_(socket),
      recvMsg_(recvMsg),
      sockState_(sockState),
      onStats_(std::move(onStats)),
      stats_(api, transport::SrtDirection::receiving),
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
  // One buffer for every receive; each payload is copied once, into its block.
  std::vector<char> buffer(transport::kSrtLivePayloadSize);
  const std::stop_token ctx = ctx_.token();
  while (!ctx.stop_requested()) {
    const int n = recvMsg_(socket_, buffer.data(), static_cast<int>(buffer.size()));
    // Between receives, never more than a receive time-out apart.
    if (onStats_) {
      if (auto s = stats_.sampleIfDue(socket_, base::unixMillis())) onStats_(*s);
    }
    if (n < 1) {
      // The receive time-out also lands here; only a socket that is no
      // longer connected means the link is gone.
      if (sockState_(socket_) == static_cast<int>(transport::SrtSockState::connected)) continue;
      std::lock_guard lock(errMu_);
      err_ = base::Error(kInputBrokenText);
      break;
    }
    bytes_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_acq_rel);
    std::int64_t none = 0;
    first_.compare_exchange_strong(none, base::unixMillis(), std::memory_order_acq_rel);
    InputBlock block(buffer.begin(), buffer.begin() + n);
    // A full queue makes the reader wait: nothing is dropped, libsrt's own
    // buffer absorbs the difference.
    if (packets_.send(std::move(block), ctx) != base::ChannelStatus::ok) break;
  }
  api_.closeSocket(socket_);
  packets_.close();
  done_.close();
}

std::size_t networkAudioInput::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  if (pendingOffset_ >= pending_.size()) {
    auto next = packets_.receive(ctx_.token());
    if (!next) return 0;  // cancelled, or the reader ended and the queue is drained
    pending_ = std::move(*next.value);
    pendingOffset_ = 0;
    if (pending_.empty()) return 0;
  }
  const std::size_t n = std::min(into.size(), pending_.size() - pendingOffset_);
  std::memcpy(into.data(), pending_.data() + pendingOffset_, n);
  pendingOffset_ += n;
  return n;
}

base::Result<std::shared_ptr<networkAudioInput>> openNetworkAudioInput(
    transport::NativeAudio& native, std::stop_token token, std::span<const std::uint8_t> address,
    std::uint16_t port, std::string_view streamID, core::Latency latency, InputStatsHook onStats) {
  auto loaded = native.load();
  if (!loaded) return std::unexpected(loaded.error());
  const transport::NativeAudioAPI& api = **loaded;

  const transport::SrtSocket sock = api.createSocket();
  if (sock < 0) return base::fail(kInputSocketFailedText);
  // Every way out below closes the socket, except the one that hands it to
  // the input.
  base::ScopeExit closeSocket([&] { api.closeSocket(sock); });

  const std::pair<int, std::int32_t> options[] = {
      {transport::kSrtoTransType, transport::kSrttLive},
      {transport::kSrtoLatency, static_cast<std::int32_t>(latency.ms())},
      {transport::kSrtoConnTimeo, kInputConnectTimeoutMS},
      {transport::kSrtoRcvTimeo, kInputReceiveTimeoutMS},
      {transport::kSrtoPayloadSize, transport::kSrtLivePayloadSize},
  };
  for (const auto& [opt, value] : options) {
    if (auto ok = api.option(sock, opt, value); !ok) return std::unexpected(ok.error());
  }
  if (!api.setStreamID(sock, transport::readStreamID(streamID))) {
    return base::fail(kInputStreamIDRefusedText);
  }

  const auto sa = inputSocketAddress(address, port);
  if (token.stop_requested()) return std::unexpected(base::stopError(token));
  if (api.connect(sock, sa.data(), static_cast<int>(sa.size())) < 0) {
    return base::fail(kInputConnectFailedText);
  }

  auto recvMsg = api.srtFunction<transport::SrtRecvMsgFn>("srt_recvmsg");
  if (!recvMsg) return std::unexpected(recvMsg.error());
  auto sockState = api.srtFunction<transport::SrtGetSockStateFn>("srt_getsockstate");
  if (!sockState) return std::unexpected(sockState.error());

  auto input = std::make_shared<networkAudioInput>(api, sock, *recvMsg, *sockState, std::move(token),
                                                   std::move(onStats));
  closeSocket.release();
  return input;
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
