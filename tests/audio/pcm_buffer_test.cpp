// The chunker: whatever sizes the reads come in, the queue gets whole chunks
// of the stream's bytes, the tail padded with zeros and never half a sample.
#include "audio/pcm_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <numeric>
#include <optional>

namespace {

using namespace std::chrono_literals;

// A byte source that hands out fixed pieces, one per read, then ends (or
// fails). Pieces larger than the reader's room are split.
class PieceStream final : public base::ByteStream {
 public:
  PieceStream(std::vector<std::size_t> sizes, bool failAtEnd) : failAtEnd_(failAtEnd) {
    std::uint8_t value = 1;
    for (std::size_t n : sizes) {
      std::vector<std::uint8_t> piece(n);
      for (auto& b : piece) {
        b = value;
        value = static_cast<std::uint8_t>(value % 251 + 1);  // never 0: padding stands out
      }
      all_.insert(all_.end(), piece.begin(), piece.end());
      pieces_.push_back(std::move(piece));
    }
  }

  base::Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (pieces_.empty()) {
      if (failAtEnd_) return base::fail("falha de leitura");
      return std::size_t{0};
    }
    auto& piece = pieces_.front();
    const std::size_t n = std::min(into.size(), piece.size());
    std::memcpy(into.data(), piece.data(), n);
    piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    if (piece.empty()) pieces_.pop_front();
    return n;
  }

  const std::vector<std::uint8_t>& all() const { return all_; }

 private:
  std::deque<std::vector<std::uint8_t>> pieces_;
  std::vector<std::uint8_t> all_;
  bool failAtEnd_;
};

// Never ends: every read gives a full buffer of ones.
class EndlessStream final : public base::ByteStream {
 public:
  base::Result<std::size_t> read(std::span<std::uint8_t> into) override {
    std::fill(into.begin(), into.end(), std::uint8_t{1});
    reads.fetch_add(1);
    return into.size();
  }
  std::atomic<int> reads{0};
};

std::vector<audio::PCMChunk> drain(audio::PCMBuffer& buffer) {
  std::vector<audio::PCMChunk> out;
  for (;;) {
    std::span<const std::uint8_t> chunk;
    const auto status = buffer.chunks().take(chunk, {}, base::deadlineIn(5s));
    if (status != base::ChannelStatus::ok) {
      EXPECT_EQ(status, base::ChannelStatus::closed) << "the chunker must end and close its queue";
      return out;
    }
    out.emplace_back(chunk.begin(), chunk.end());
  }
}

struct ChunkCase {
  const char* name;
  std::vector<std::size_t> reads;
  bool failAtEnd;
  std::size_t chunkBytes;
  std::size_t expectChunks;
  std::size_t keptBytes;  // stream bytes that reach the chunks (an odd last one is zeroed)
};

class ChunkerCases : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkerCases, CutsTheStreamIntoWholeChunks) {
  const ChunkCase& c = GetParam();
  PieceStream stream(c.reads, c.failAtEnd);
  base::Signal stop;
  auto buffer = audio::startPCMBuffer(stream, stop, c.chunkBytes, 64);
  const auto chunks = drain(*buffer);
  EXPECT_TRUE(buffer->waitFinished(base::deadlineIn(5s)));
  const std::size_t size = c.chunkBytes == 0 ? audio::kPCMChunkBytes : c.chunkBytes;

  ASSERT_EQ(chunks.size(), c.expectChunks);
  std::vector<std::uint8_t> joined;
  for (const auto& chunk : chunks) {
    ASSERT_EQ(chunk.size(), size);
    joined.insert(joined.end(), chunk.begin(), chunk.end());
  }
  const auto& sent = stream.all();
  ASSERT_LE(c.keptBytes, sent.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const std::uint8_t want = i < c.keptBytes ? sent[i] : 0;
    ASSERT_EQ(joined[i], want) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ChunkerCases,
    ::testing::Values(
        ChunkCase{"ExactChunksInOddPieces", {7, 1000, 913, 1, 1919}, false, 0, 2, 3840},
        ChunkCase{"OneBigRead", {1920 * 3}, false, 1920, 3, 1920 * 3},
        // 1001 bytes then the end: 1000 of them, then 920 zeros.
        ChunkCase{"OddTailDropsHalfSample", {1001}, false, 1920, 1, 1000},
        ChunkCase{"ShortTailPadded", {1920, 4}, false, 1920, 2, 1924},
        ChunkCase{"EmptyStream", {}, false, 1920, 0, 0},
        ChunkCase{"ErrorKeepsWhatWasRead", {100, 60}, true, 1920, 1, 160},
        ChunkCase{"OtherChunkSize", {10, 10, 10}, false, 8, 4, 30}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PCMBufferTest, StopEndsAChunkerWaitingForRoom) {
  EndlessStream stream;
  base::Signal stop;
  auto buffer = audio::startPCMBuffer(stream, stop, audio::kPCMChunkBytes, 2);
  // Full queue: the chunker now waits for room.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (buffer->chunks().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(buffer->chunks().size(), 2u);
  EXPECT_FALSE(buffer->finished());
  stop.close();
  ASSERT_TRUE(buffer->waitFinished(base::deadlineIn(2s)));
  EXPECT_TRUE(buffer->chunks().isClosed());
  // What was queued before the stop can still be taken.
  std::span<const std::uint8_t> chunk;
  EXPECT_TRUE(buffer->chunks().tryTake(chunk));
  EXPECT_EQ(chunk.size(), audio::kPCMChunkBytes);
}

TEST(PCMBufferTest, OwnerGoingAwayJoinsAChunkerWaitingForRoom) {
  EndlessStream stream;
  base::Signal stop;  // never closed
  auto buffer = audio::startPCMBuffer(stream, stop, audio::kPCMChunkBytes, 1);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (buffer->chunks().size() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  const auto before = std::chrono::steady_clock::now();
  buffer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

}  // namespace
