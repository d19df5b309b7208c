// The PCM chunker: cuts a byte stream of 16-bit mono PCM into fixed-size
// chunks (20 ms at 48 kHz is 1920 bytes) and queues them for whoever plays or
// meters them. The receive playback runs it on the PCM pipe of its session,
// the AAC send meter on FFmpeg's standard output.
//
//   base::Signal stop;
//   auto chunker = audio::startPCMBuffer(stream, stop, audio::kPCMChunkBytes, 4);
//   std::span<const std::uint8_t> chunk;
//   while (chunker->chunks().take(chunk, ctx) == base::ChannelStatus::ok) use(chunk);
//   stop.close();        // ends a chunker that waits on a full queue
//   // end the stream (close the pipe, end the child process) ...
//   chunker.reset();     // ... then joining returns at once
//
// Every chunk is exactly the chunk size: a short final read is padded with
// zeros, and an odd byte count has its last byte zeroed, so half a sample is
// never played. The queue is a ring of chunk-sized slots allocated once: the
// chunker reads the stream straight into a free slot, and the consumer uses
// the chunk in place until it takes the next one (or releases it).
// Nothing is allocated per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/byte_stream.h"
#include "base/channel.h"
#include "base/signal.h"
#include "base/spsc_ring.h"

namespace audio {

// 16-bit signed little-endian mono PCM at 48000 Hz throughout.
inline constexpr int kPCMSampleRate = 48000;
inline constexpr std::size_t kPCMChunkBytes = 1920;  // 960 samples, 20 ms

using PCMChunk = std::vector<std::uint8_t>;

// Owns the chunker task and its chunk queue. The chunk queue is closed when
// the task ends: the stream ended or failed, or `stop` was closed (or the
// owner was destroyed) while the task waited for room in the queue.
class PCMBuffer {
 public:
  PCMBuffer(base::ByteStream& stream, base::Signal& stop, std::size_t chunkBytes,
            std::size_t capacity);
  // Stops a wait for room and joins the task. A task blocked in the stream's
  // read() is not interrupted from here: whoever owns the stream ends it
  // first (the receive tear-down closes the pipe's reading end; the AAC
  // sender's child process closes its output when it ends).
  ~PCMBuffer();

  PCMBuffer(const PCMBuffer&) = delete;
  PCMBuffer& operator=(const PCMBuffer&) = delete;

  // Entries are exactly the chunk size. One consumer thread.
  base::SpscRing& chunks() noexcept { return chunks_; }

  // True once the task has ended and the chunk queue is closed.
  bool finished() const noexcept { return finished_.isClosed(); }
  // Waits for the task to end (see finished()).
  bool waitFinished(base::Deadline deadline = base::kNoDeadline) const {
    return finished_.wait(deadline);
  }

 private:
  void run(std::stop_token token);

  base::ByteStream& stream_;
  base::Signal& stop_;
  const std::size_t chunkBytes_;
  base::SpscRing chunks_;
  base::Signal finished_;
  std::jthread task_;  // last: started once everything above exists
};

// Starts the chunker task on `stream` and returns at once. `chunkBytes` 0 is
// taken as kPCMChunkBytes; `capacity` 0 as 1.
std::unique_ptr<PCMBuffer> startPCMBuffer(base::ByteStream& stream, base::Signal& stop,
                                          std::size_t chunkBytes, std::size_t capacity);

}  // namespace audio
