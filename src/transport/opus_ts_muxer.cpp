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

std::vector<uint8_t> opusTSMuxer::pack(std::vector<uint8_t> out, uint16_t pid,
                                       std::span<const uint8_t> payload, Counter counter,
                                       bool withPCR, uint64_t pcrBase) {
  uint8_t& cc = continuity_[static_cast<std::size_t>(counter)];
  bool first = true;
  while (!payload.empty()) {
    const std::size_t at = out.size();
    out.resize(at + kTSPacketSize, 0xFF);
    uint8_t* p = out.data() + at;

    const bool pcrHere = first && withPCR;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);
    if (first) p[1] |= 0x40;
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
    ++cc;

    const std::size_t room = pcrHere ? 176 : 184;
    const std::size_t n = std::min(room, payload.size());
    if (n < 184) {
      p[3] |= 0x20;
      p[4] = static_cast<uint8_t>(183 - n);
      if (n < 183) p[5] = 0x00;
    }
    if (pcrHere) {
      const uint32_t high = static_cast<uint32_t>(pcrBase >> 1);
      p[5] = 0x10;
      p[6] = static_cast<uint8_t>(high >> 24);
      p[7] = static_cast<uint8_t>(high >> 16);
      p[8] = static_cast<uint8_t>(high >> 8);
      p[9] = static_cast<uint8_t>(high);
      p[10] = static_cast<uint8_t>(((pcrBase & 1) << 7) | 0x7E);
      p[11] = 0x00;
    }
    std::copy_n(payload.begin(), n, p + (kTSPacketSize - n));
    payload = payload.subspan(n);
    first = false;
  }
  return out;
}

std::vector<uint8_t> opusTSMuxer::frame(std::span<const uint8_t> opusPacket) {
  const bool firstFrame = samplePosition_ == 0;
  std::vector<uint8_t> out;
  // PAT + PMT every fifth frame, then at most a handful of audio packets.
  out.reserve(kTSPacketSize * (2 + 2 + opusPacket.size() / 176));

  if (frameCount_ % 5 == 0) {
    out = pack(std::move(out), kPATPID, patPayload(), Counter::pat, false, 0);
    out = pack(std::move(out), kPMTPID, pmtPayload(), Counter::pmt, false, 0);
  }
  ++frameCount_;

  const std::size_t len = opusPacket.size();
  const std::size_t auSizeBytes = len / 255 + 1;
  const std::size_t auLength = 2 + auSizeBytes + (firstFrame ? 2 : 0) + len;
  const uint64_t pts = samplePosition_ * 90000 / 48000;

  std::vector<uint8_t> pes;
  pes.reserve(14 + auLength);
  const std::size_t pesLength = auLength + 8;
  const uint8_t header[14] = {
      0x00, 0x00, 0x01, 0xBD,
      static_cast<uint8_t>(pesLength >> 8), static_cast<uint8_t>(pesLength),
      0x80, 0x80, 0x05,
      static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
      static_cast<uint8_t>((pts >> 22) & 0xFF),
      static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1),
      static_cast<uint8_t>((pts >> 7) & 0xFF),
      static_cast<uint8_t>(((pts << 1) & 0xFE) | 1)};
  pes.insert(pes.end(), std::begin(header), std::end(header));

  // Control header: the first frame announces the start trim that hides the
  // encoder's look-ahead.
  pes.push_back(0x7F);
  pes.push_back(firstFrame ? 0xF0 : 0xE0);
  for (std::size_t i = 0; i < len / 255; ++i) pes.push_back(0xFF);
  pes.push_back(static_cast<uint8_t>(len % 255));
  if (firstFrame) {
    pes.push_back(static_cast<uint8_t>(kOpusPreSkip >> 8));
    pes.push_back(static_cast<uint8_t>(kOpusPreSkip & 0xFF));
  }
  pes.insert(pes.end(), opusPacket.begin(), opusPacket.end());

  out = pack(std::move(out), kAudioPID, pes, Counter::audio, true, pts);
  samplePosition_ += kSamplesPerFrame;
  return out;
}

}  // namespace transport
