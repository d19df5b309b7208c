/*
 * Turns Opus packets into 188-byte transport stream packets. frameInto works out the full size
 * first, then passes the tables and the audio to packInto, which cuts a payload into packets, adds
 * the PCR and pads. Continuity counters, sample position and frame count carry over between calls,
 * so one object serves a whole stream and takes its frames in order. packedSize and packInto rely
 * on the same room per packet and must change together.
 */
#include "transport/opus_ts_muxer.h"

#include <algorithm>

namespace transport {

namespace {

// PAT: transport_stream_id 1, program 1 on PMT PID 0x0100.
constexpr std::array<uint8_t, 12> kPATBody = {
    0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};

// PMT: program 1, PCR on the audio PID, one stream_type 0x06 stream with the
// "Opus" registration descriptor and the DVB extension descriptor (tag 0x80,
// channel_config_code 1 = mono).
constexpr std::array<uint8_t, 27> kPMTBody = {
    0x02, 0xB0, 0x1C, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00, 0x06, 0xE1,
    0x01, 0xF0, 0x0A, 0x05, 0x04, 0x4F, 0x70, 0x75, 0x73, 0x7F, 0x02, 0x80, 0x01};

// pointer_field 0x00 followed by the section with its CRC.
std::vector<uint8_t> tablePayload(std::span<const uint8_t> body) {
  std::vector<uint8_t> out{0x00};
  // The section_length in each body already counts the four CRC bytes: the PAT's 0x0D is 13, the
  // nine bytes after that field plus four. A body that grows needs its length changed too.
  const std::vector<uint8_t> section = tsSection(body);
  out.insert(out.end(), section.begin(), section.end());
  return out;
}

const std::vector<uint8_t>& patPayload() {
  static const std::vector<uint8_t> payload = tablePayload(kPATBody);
  return payload;
}

const std::vector<uint8_t>& pmtPayload() {
  static const std::vector<uint8_t> payload = tablePayload(kPMTBody);
  return payload;
}

}  // namespace

uint32_t mpegCRC32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const uint8_t b : bytes) {
    crc ^= static_cast<uint32_t>(b) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return crc;
}

std::vector<uint8_t> tsSection(std::span<const uint8_t> section) {
  std::vector<uint8_t> out(section.begin(), section.end());
  const uint32_t crc = mpegCRC32(section);
  out.push_back(static_cast<uint8_t>(crc >> 24));
  out.push_back(static_cast<uint8_t>(crc >> 16));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  out.push_back(static_cast<uint8_t>(crc));
  return out;
}

std::size_t opusTSMuxer::packedSize(std::size_t payloadBytes, bool withPCR) {
  if (payloadBytes == 0) return 0;
  // The packet header takes 4 bytes, and a PCR 8 more: adaptation field length, flags and 6 bytes
  // of PCR. A 177-byte payload with a PCR therefore needs 1 + (1 + 183) / 184 = 2 packets, 376
  // bytes.
  const std::size_t firstRoom = withPCR ? 176 : 184;
  if (payloadBytes <= firstRoom) return kTSPacketSize;
  return kTSPacketSize * (1 + (payloadBytes - firstRoom + 183) / 184);
}

std::size_t opusTSMuxer::packInto(uint8_t* out, uint16_t pid, std::span<const uint8_t> head,
                                  std::span<const uint8_t> tail, Counter counter, bool withPCR,
                                  uint64_t pcrBase) {
  uint8_t& cc = continuity_[static_cast<std::size_t>(counter)];
  bool first = true;
  std::size_t written = 0;
  while (!head.empty() || !tail.empty()) {
    uint8_t* p = out + written;
    written += kTSPacketSize;
    std::fill_n(p, kTSPacketSize, uint8_t{0xFF});

    const bool pcrHere = first && withPCR;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);
    if (first) p[1] |= 0x40;
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
    // Runs on past 15 unmasked; 256 is a multiple of 16, so the low four bits stay in sequence
    // when the byte wraps.
    ++cc;

    const std::size_t room = pcrHere ? 176 : 184;
    const std::size_t n = std::min(room, head.size() + tail.size());
    // An adaptation field pushes a short payload to the packet's end. For n = 100 its length is
    // 83: one flags byte and 82 of the 0xFF bytes filled in above. For n = 183 the length is 0 and
    // there is no flags byte to write.
    if (n < 184) {
      p[3] |= 0x20;
      p[4] = static_cast<uint8_t>(183 - n);
      if (n < 183) p[5] = 0x00;
    }
    if (pcrHere) {
      const uint32_t high = static_cast<uint32_t>(pcrBase >> 1);
      // Bits 32 to 1 of the base go into p[6] to p[9] and bit 0 into the top of p[10]; the
      // extension stays 0. The flags byte replaces the 0x00 set by the stuffing step, so this has
      // to come after it.
      p[5] = 0x10;
      p[6] = static_cast<uint8_t>(high >> 24);
      p[7] = static_cast<uint8_t>(high >> 16);
      p[8] = static_cast<uint8_t>(high >> 8);
      p[9] = static_cast<uint8_t>(high);
      p[10] = static_cast<uint8_t>(((pcrBase & 1) << 7) | 0x7E);
      p[11] = 0x00;
    }
    uint8_t* to = p + (kTSPacketSize - n);
    const std::size_t fromHead = std::min(n, head.size());
    std::copy_n(head.begin(), fromHead, to);
    std::copy_n(tail.begin(), n - fromHead, to + fromHead);
    head = head.subspan(fromHead);
    tail = tail.subspan(n - fromHead);
    first = false;
  }
  return written;
}

std::vector<uint8_t> opusTSMuxer::pack(std::vector<uint8_t> out, uint16_t pid,
                                       std::span<const uint8_t> payload, Counter counter,
                                       bool withPCR, uint64_t pcrBase) {
  const std::size_t at = out.size();
  out.resize(at + packedSize(payload.size(), withPCR));
  packInto(out.data() + at, pid, payload, {}, counter, withPCR, pcrBase);
  return out;
}

std::size_t opusTSMuxer::frameInto(std::span<const uint8_t> opusPacket, std::span<uint8_t> out) {
  const bool firstFrame = samplePosition_ == 0;
  const bool tables = frameCount_ % 5 == 0;
  const std::size_t len = opusPacket.size();
  // A byte below 255 ends the size, so an exact multiple still needs a closing zero: 510 is
  // written FF FF 00.
  const std::size_t auSizeBytes = len / 255 + 1;
  const std::size_t auLength = 2 + auSizeBytes + (firstFrame ? 2 : 0) + len;
  const std::size_t pesLength = auLength + 8;
  // Both refusals come before any counter moves, so the next packet continues the stream as if
  // this one had not been offered.
  if (pesLength > 0xFFFF) return 0;
  // A first frame of 160 bytes has auLength 2 + 1 + 2 + 160 = 165 and a PES of 179 bytes, two
  // packets; with one packet for each table that makes 752 bytes.
  const std::size_t size = (tables ? packedSize(patPayload().size(), false) + packedSize(pmtPayload().size(), false)
                                   : 0) +
                           packedSize(14 + auLength, true);
  if (out.size() < size) return 0;

  std::size_t written = 0;
  // PAT + PMT every fifth frame, then a handful of audio packets.
  if (tables) {
    written += packInto(out.data() + written, kPATPID, patPayload(), {}, Counter::pat, false, 0);
    written += packInto(out.data() + written, kPMTPID, pmtPayload(), {}, Counter::pmt, false, 0);
  }
  ++frameCount_;

  // Each frame advances this by exactly 1800 ticks, whatever duration the Opus packet really
  // holds. The same value is the PCR base below.
  const uint64_t pts = samplePosition_ * 90000 / 48000;
  // The PES header and the control header, in front of the Opus packet.
  std::array<uint8_t, 14 + 2 + 0xFFFF / 255 + 1 + 2> head;
  std::size_t h = 0;
  const uint8_t header[14] = {
      0x00, 0x00, 0x01, 0xBD,
      static_cast<uint8_t>(pesLength >> 8), static_cast<uint8_t>(pesLength),
      0x80, 0x80, 0x05,
      static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
      static_cast<uint8_t>((pts >> 22) & 0xFF),
      static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1),
      static_cast<uint8_t>((pts >> 7) & 0xFF),
      static_cast<uint8_t>(((pts << 1) & 0xFE) | 1)};
  for (const uint8_t b : header) head[h++] = b;

  // Control header: the first frame announces the start trim that hides the
  // encoder's look-ahead.
  head[h++] = 0x7F;
  head[h++] = firstFrame ? 0xF0 : 0xE0;
  for (std::size_t i = 0; i < len / 255; ++i) head[h++] = 0xFF;
  head[h++] = static_cast<uint8_t>(len % 255);
  if (firstFrame) {
    head[h++] = static_cast<uint8_t>(kOpusPreSkip >> 8);
    head[h++] = static_cast<uint8_t>(kOpusPreSkip & 0xFF);
  }

  written += packInto(out.data() + written, kAudioPID, std::span<const uint8_t>(head.data(), h), opusPacket,
                      Counter::audio, true, pts);
  samplePosition_ += kSamplesPerFrame;
  return written;
}

std::vector<uint8_t> opusTSMuxer::frame(std::span<const uint8_t> opusPacket) {
  std::vector<uint8_t> out(maxFrameBytes(opusPacket.size()));
  // A refused packet gives 0 here and so an empty vector.
  out.resize(frameInto(opusPacket, out));
  return out;
}

}  // namespace transport
