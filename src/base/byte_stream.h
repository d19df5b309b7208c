// ByteStream: a blocking source of bytes — the PCM pipe between a receive
// session's bridge pump and its chunker, or FFmpeg's standard output when an
// AAC send meters its PCM copy. Lives in base so that platform (child
// processes) and audio (the chunker) can meet without depending on each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace base {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Blocks until at least one byte is available, the stream ends or fails.
  // Returns the number of bytes stored in `into` (at most into.size()); 0
  // means the writer closed the stream and everything was read.
  virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
};

}  // namespace base
