#include "audio/pcm_buffer.h"

#include <algorithm>
#include <chrono>

#include "platform/thread.h"

namespace audio {

namespace {

// How often a chunker waiting for room looks at the stop signal. The signal
// has no way to wake a channel wait, and the wait only happens while the
// consumer is behind, so a short poll costs nothing that matters.
constexpr auto kStopPoll = std::chrono::milliseconds(5);

}  // namespace

PCMBuffer::PCMBuffer(base::ByteStream& stream, base::Signal& stop, std::size_t chunkBytes,
                     std::size_t capacity)
    : stream_(stream),
      stop_(stop),
      chunkBytes_(chunkBytes == 0 ? kPCMChunkBytes : chunkBytes),
      chunks_(capacity, chunkBytes_),
      task_([this](std::stop_token token) { run(std::move(token)); }) {}

PCMBuffer::~PCMBuffer() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void PCMBuffer::run(std::stop_token token) {
  platform::nameThisThread("dv-chunker");
  (void)platform::raiseThisAudioThread();
  for (;;) {
    // Room first, then the read goes straight into the slot.
    std::span<std::uint8_t> chunk;
    bool room = false;
    while (!room) {
      if (stop_.isClosed() || token.stop_requested()) break;
      const auto status = chunks_.reserveWaiting(chunk, token, base::deadlineIn(kStopPoll));
      if (status == base::ChannelStatus::ok) room = true;
      else if (status != base::ChannelStatus::timedOut) break;
    }
    if (!room) break;
    std::size_t got = 0;
    bool ended = false;
    while (got < chunkBytes_) {
      auto n = stream_.read(chunk.subspan(got));
      if (!n || *n == 0) {
        ended = true;
        break;
      }
      got += *n;
    }
    if (got > 0) {
      std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(got), chunk.end(), std::uint8_t{0});
      // Half a sample is never played.
      if (got % 2 != 0) chunk[got - 1] = 0;
      chunks_.commit(chunkBytes_);
    }
    if (ended) break;
  }
  chunks_.close();
  finished_.close();
}

std::unique_ptr<PCMBuffer> startPCMBuffer(base::ByteStream& stream, base::Signal& stop,
                                          std::size_t chunkBytes, std::size_t capacity) {
  return std::make_unique<PCMBuffer>(stream, stop, chunkBytes, capacity);
}

}  // namespace audio
