// The MPEG transport stream that the native Opus sender publishes.
//
// One program, one private-data PES stream carrying Opus the way the
// Opus-in-MPEG-TS mapping describes it (registration descriptor "Opus",
// control header with au_size and a start trim on the first frame). The
// program tables go out every fifth frame so that a reader joining late finds
// them within 100 ms, and every frame carries a PCR so that the relay and
// libVLC can pace the stream. Everything below is fixed: receivers and the
// audio server are tested against these exact bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace transport {

inline constexpr std::size_t kTSPacketSize = 188;
inline constexpr uint16_t kPATPID = 0x0000;
inline constexpr uint16_t kPMTPID = 0x0100;
inline constexpr uint16_t kAudioPID = 0x0101;  // also the PCR PID
inline constexpr uint32_t kSamplesPerFrame = 960;  // 20 ms at 48 kHz
inline constexpr uint32_t kOpusPreSkip = 312;       // libopus look-ahead at 48 kHz

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, MSB first,
// no reflection, no final XOR. Over a whole section including its CRC it is 0.
uint32_t mpegCRC32(std::span<const uint8_t> bytes);

// The section's bytes followed by their CRC_32, big-endian.
std::vector<uint8_t> tsSection(std::span<const uint8_t> section);

// One per send session, fed every 20 ms frame in order from one thread.
class opusTSMuxer {
 public:
  // Which continuity counter a payload advances: one per PID.
  enum class Counter : uint8_t { pat = 0, pmt = 1, audio = 2 };

  // The most bytes frameInto writes for an Opus packet of `opusBytes` bytes:
  // the tables, and the PES spread over 188-byte packets (the first with a
  // PCR).
  static constexpr std::size_t maxFrameBytes(std::size_t opusBytes) {
    const std::size_t pes = 14 + 2 + (opusBytes / 255 + 1) + 2 + opusBytes;
    const std::size_t audioPackets = pes <= 176 ? 1 : 1 + (pes - 176 + 183) / 184;
    return kTSPacketSize * (2 + audioPackets);
  }

  // Writes the transport stream bytes for one Opus packet (960 samples), a
  // whole number of 188-byte packets, to the start of `out` and returns how
  // many; 0, with nothing written and the muxer unchanged, when `out` is
  // shorter than that (maxFrameBytes is always enough). Allocates nothing:
  // this is the send path's per-frame step. Opus packets for one 20 ms frame
  // are at most 1275 bytes; the PES length field holds up to 65527 bytes of
  // packet.
  std::size_t frameInto(std::span<const uint8_t> opusPacket, std::span<uint8_t> out);

  // The same bytes in a vector of their own.
  std::vector<uint8_t> frame(std::span<const uint8_t> opusPacket);

  // Appends the packets that carry `payload` on `pid` to `out` and returns
  // it. The first packet sets payload_unit_start_indicator and, with
  // `withPCR`, carries a PCR whose base is `pcrBase` (90 kHz, 33 bits).
  // Stuffing always goes into the adaptation field, never after the payload.
  std::vector<uint8_t> pack(std::vector<uint8_t> out, uint16_t pid,
                            std::span<const uint8_t> payload, Counter counter,
                            bool withPCR, uint64_t pcrBase);

 private:
  // pack's work into `out`, which the caller has made long enough (a whole
  // number of 188-byte packets per 184 payload bytes, one more with a PCR);
  // returns the bytes written.
  // The payload is `head` followed by `tail` (the PES header and the Opus
  // packet, without gluing them together first).
  std::size_t packInto(uint8_t* out, uint16_t pid, std::span<const uint8_t> head, std::span<const uint8_t> tail,
                       Counter counter, bool withPCR, uint64_t pcrBase);
  static std::size_t packedSize(std::size_t payloadBytes, bool withPCR);

  std::array<uint8_t, 3> continuity_{0, 0, 0};
  uint64_t samplePosition_ = 0;
  int64_t frameCount_ = 0;
};

}  // namespace transport
