#include "audio/pcm_buffer.h"

#include <chrono>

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
      chunks_(capacity),
      task_([this](std::stop_token token) { run(std::move(token)); }) {}

PCMBuffer::~PCMBuffer() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void PCMBuffer::run(std::stop_token token) {
  for (;;) {
    PCMChunk chunk(chunkBytes_, 0);
    std::size_t got = 0;
    bool ended = false;
    while (got < chunkBytes_) {
      auto n = stream_.read(std::span(chunk).subspan(got));
      if (!n || *n == 0) {
        ended = true;
        break;
      }
      got += *n;
    }
    if (got > 0) {
      // Half a sample is never played.
      if (got % 2 != 0) chunk[got - 1] = 0;
      bool queued = false;
      while (!queued) {
        if (stop_.isClosed() || token.stop_requested()) break;
        const auto status = chunks_.send(std::move(chunk), token, base::deadlineIn(kStopPoll));
        if (status == base::ChannelStatus::ok) queued = true;
        else if (status != base::ChannelStatus::timedOut) break;
      }
      if (!queued) break;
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
