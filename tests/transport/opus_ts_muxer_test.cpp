/*
 * Checks the muxer's output down to single bytes: exact packets for the first two frames, then
 * size coding, a 90-frame run, payload splitting and writing into a caller's slot. The input is
 * patterned bytes of chosen length, since these checks depend on length and content and not on
 * valid Opus. Exact-byte tests compare the output directly, while the others pass it through
 * parse, then audioPES and ptsOf. The muxer carries its counters, timestamps, table cadence and
 * first-frame trim from one call to the next, so the order of frame calls matters and each test
 * starts with fresh muxers.
 */
#include "transport/opus_ts_muxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using transport::opusTSMuxer;

// The step of 7 shares no factor with 256, so the pattern repeats only after 256 bytes and a lost,
// doubled or shifted byte shows up in a comparison.
Bytes fakeOpusPacket(std::size_t length) {
  Bytes p(length);
  for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One transport packet taken apart by the rules of ISO/IEC 13818-1, so the
// checks below read the stream the way a demultiplexer would.
struct TSPacket {
  uint16_t pid = 0;
  bool unitStart = false;
  int cc = 0;
  bool hasAdaptation = false;
  // -1 means the packet has no adaptation field; 0 means the field is there but holds nothing
  // beyond its length byte.
  int adaptationLength = -1;
  bool hasPCR = false;
  uint64_t pcrBase = 0;
  std::size_t payloadOffset = 0;
  Bytes payload;
  Bytes raw;
};

std::vector<TSPacket> parse(const Bytes& ts) {
  std::vector<TSPacket> out;
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. The loop bound
  // therefore has to stop before an incomplete last packet by itself.
  EXPECT_EQ(ts.size() % 188, 0u);
  for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const uint8_t* p = ts.data() + at;
    TSPacket t;
    t.raw.assign(p, p + 188);
    EXPECT_EQ(p[0], 0x47);
    t.pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    t.unitStart = (p[1] & 0x40) != 0;
    t.cc = p[3] & 0x0F;
    EXPECT_TRUE(p[3] & 0x10) << "payload flag";
    t.hasAdaptation = (p[3] & 0x20) != 0;
    t.payloadOffset = 4;
    if (t.hasAdaptation) {
      t.adaptationLength = p[4];
      // The length byte at offset 4 doesn't count itself, hence 5 plus its value: a length of 7
      // puts the payload at 12, leaving 176 bytes.
      t.payloadOffset = 5 + p[4];
      // A field of length 0 has no flags byte, so p[5] is already payload there and must not be
      // read as flags.
      if (p[4] > 0 && (p[5] & 0x10)) {
        t.hasPCR = true;
        // The 33-bit base takes four whole bytes and the top bit of a fifth: 91 A2 B3 C4 FE gives
        // 0x91A2B3C4 * 2 + 1 = 0x123456789.
        t.pcrBase = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
                    (uint64_t{p[9]} << 1) | (p[10] >> 7);
        // Below the base's last bit come six reserved bits set to 1, then the nine-bit PCR
        // extension, which must be 0 here.
        EXPECT_EQ(p[10] & 0x7F, 0x7E);
        EXPECT_EQ(p[11], 0x00);
      }
    }
    t.payload.assign(p + t.payloadOffset, p + 188);
    out.push_back(std::move(t));
  }
  return out;
}

// The PES packets of the audio PID, reassembled.
std::vector<Bytes> audioPES(const std::vector<TSPacket>& packets) {
  std::vector<Bytes> out;
  for (const TSPacket& t : packets) {
    if (t.pid != transport::kAudioPID) continue;
    // A unit start opens a new PES packet; audio bytes ahead of the first one have nothing to
    // belong to and are dropped.
    if (t.unitStart) out.emplace_back();
    if (!out.empty()) out.back().insert(out.back().end(), t.payload.begin(), t.payload.end());
  }
  return out;
}

// Collects the 33 PTS bits from bytes 9 to 13, masking or shifting out the marker bits. For 21 00
// 01 0E 11 that is 14 * 128 + 8 = 1800. The PES packet must hold at least 14 bytes.
uint64_t ptsOf(const Bytes& pes) {
  return (uint64_t{pes[9] & 0x0Eu} << 29) | (uint64_t{pes[10]} << 22) | (uint64_t{pes[11] & 0xFEu} << 14) |
         (uint64_t{pes[12]} << 7) | (pes[13] >> 1);
}

const Bytes kPATSection = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                           0x00, 0x01, 0xE1, 0x00, 0xE8, 0xF9, 0x5E, 0x7D};
const Bytes kPMTSection = {0x02, 0xB0, 0x1C, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01, 0xF0,
                           0x00, 0x06, 0xE1, 0x01, 0xF0, 0x0A, 0x05, 0x04, 0x4F, 0x70, 0x75,
                           0x73, 0x7F, 0x02, 0x80, 0x01, 0xC1, 0x62, 0x1B, 0x81};

TEST(TSSection, ProgramTablesAndCRC) {
  for (const Bytes* section : {&kPATSection, &kPMTSection}) {
    // The last four bytes of each table are its CRC; tsSection gets the rest and has to append
    // them itself.
    const Bytes body(section->begin(), section->end() - 4);
    EXPECT_EQ(transport::tsSection(body), *section);
    EXPECT_EQ(transport::mpegCRC32(*section), 0u) << "CRC over a whole section is 0";
  }
  // The catalogue check value of CRC-32/MPEG-2.
  const char* check = "123456789";
  EXPECT_EQ(transport::mpegCRC32({reinterpret_cast<const uint8_t*>(check), std::strlen(check)}), 0x0376E6E7u);
  // With no input the CRC keeps its all-ones starting value, so an empty body yields just those
  // four bytes.
  EXPECT_EQ(transport::tsSection({}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(OpusTSMuxer, FirstFrameBytes) {
  opusTSMuxer mux;
  const Bytes opus = fakeOpusPacket(240);
  const Bytes ts = mux.frame(opus);
  // One PAT packet, one PMT packet and two for the audio, whose 259 bytes don't fit in one.
  ASSERT_EQ(ts.size(), 4u * 188);

  const Bytes pat(ts.begin(), ts.begin() + 188);
  // Adaptation length 0xA6 is 166, so the payload starts at 5 + 166 = 171. The 17 bytes left hold
  // the pointer byte and the 16-byte section.
  EXPECT_EQ(Bytes(pat.begin(), pat.begin() + 7), (Bytes{0x47, 0x40, 0x00, 0x30, 0xA6, 0x00, 0xFF}));
  EXPECT_EQ(Bytes(pat.begin() + 171, pat.end()), concat({{0x00}, kPATSection}));
  EXPECT_EQ(Bytes(pat.begin() + 6, pat.begin() + 171), Bytes(165, 0xFF)) << "stuffing in the adaptation field";

  const Bytes pmt(ts.begin() + 188, ts.begin() + 376);
  EXPECT_EQ(Bytes(pmt.begin(), pmt.begin() + 7), (Bytes{0x47, 0x41, 0x00, 0x30, 0x97, 0x00, 0xFF}));
  EXPECT_EQ(Bytes(pmt.begin() + 156, pmt.end()), concat({{0x00}, kPMTSection}));

  // The length field 0xFD is 253, the 259 bytes less the 6 up to and including that field. In the
  // second group the first F0 belongs to the control header and the next is the size, 240; 01 38
  // is the start trim, 312 samples.
  const Bytes pes = concat({{0x00, 0x00, 0x01, 0xBD, 0x00, 0xFD, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01},
                            {0x7F, 0xF0, 0xF0, 0x01, 0x38},
                            opus});
  ASSERT_EQ(pes.size(), 259u);
  const Bytes a1(ts.begin() + 376, ts.begin() + 564);
  EXPECT_EQ(Bytes(a1.begin(), a1.begin() + 12),
            (Bytes{0x47, 0x41, 0x01, 0x30, 0x07, 0x10, 0x00, 0x00, 0x00, 0x00, 0x7E, 0x00}));
  EXPECT_EQ(Bytes(a1.begin() + 12, a1.end()), Bytes(pes.begin(), pes.begin() + 176));
  const Bytes a2(ts.begin() + 564, ts.end());
  // 259 - 176 leaves 83 bytes, so the adaptation length is 188 - 5 - 83 = 100, or 0x64. The
  // counter has moved to 1 and the unit-start bit is clear.
  EXPECT_EQ(Bytes(a2.begin(), a2.begin() + 7), (Bytes{0x47, 0x01, 0x01, 0x31, 0x64, 0x00, 0xFF}));
  EXPECT_EQ(Bytes(a2.begin() + 105, a2.end()), Bytes(pes.begin() + 176, pes.end()));
}

TEST(OpusTSMuxer, SecondFrameHasNoTrimAndPTS1800) {
  opusTSMuxer mux;
  // Uses up the tables, the trim and audio counter 0, so the next frame is a single audio packet
  // with counter 1.
  mux.frame(fakeOpusPacket(100));
  const Bytes opus = fakeOpusPacket(100);
  const Bytes ts = mux.frame(opus);
  ASSERT_EQ(ts.size(), 188u);
  // PCR base 1800: 900 in the 32 high bits, low bit 0.
  EXPECT_EQ(Bytes(ts.begin(), ts.begin() + 12),
            (Bytes{0x47, 0x41, 0x01, 0x31, 0x42, 0x10, 0x00, 0x00, 0x03, 0x84, 0x7E, 0x00}));
  // 14 header bytes, 3 of control header and size, and 100 of Opus make 117. The adaptation length
  // is then 188 - 5 - 117 = 66, the 0x42 expected above.
  const Bytes pes = concat({{0x00, 0x00, 0x01, 0xBD, 0x00, 0x6F, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x0E, 0x11},
                            {0x7F, 0xE0, 0x64},
                            opus});
  EXPECT_EQ(Bytes(ts.end() - static_cast<std::ptrdiff_t>(pes.size()), ts.end()), pes);
}

TEST(OpusTSMuxer, AuSizeEncoding) {
  struct Case {
    std::size_t length;
    Bytes auSize;
  };
  // The size is written as 0xFF for each full 255, then the remainder, even when that is 0: 600 is
  // 255 + 255 + 90, and 255 itself needs a closing 00.
  const Case cases[] = {
      {0, {0x00}},         {1, {0x01}},           {254, {0xFE}},
      {255, {0xFF, 0x00}}, {600, {0xFF, 0xFF, 0x5A}}, {1275, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    for (const bool firstFrame : {true, false}) {
      opusTSMuxer mux;
      if (!firstFrame) mux.frame(fakeOpusPacket(10));
      const Bytes opus = fakeOpusPacket(c.length);
      const std::vector<Bytes> pes = audioPES(parse(mux.frame(opus)));
      ASSERT_EQ(pes.size(), 1u);
      const Bytes trim = firstFrame ? Bytes{0x01, 0x38} : Bytes{};
      const Bytes au = concat({{0x7F, static_cast<uint8_t>(firstFrame ? 0xF0 : 0xE0)}, c.auSize, trim, opus});
      ASSERT_EQ(pes[0].size(), 14 + au.size()) << c.length;
      EXPECT_EQ(Bytes(pes[0].begin() + 14, pes[0].end()), au) << c.length << " first=" << firstFrame;
      // The PES length counts what follows its own field: 8 of the 14 header bytes plus the access
      // unit.
      EXPECT_EQ((pes[0][4] << 8) | pes[0][5], static_cast<int>(au.size() + 8)) << c.length;
    }
  }
}

// Tables on frames 0, 5, 10 …; PTS and PCR advance 1800 per frame; every
// PID's continuity counter runs 0 … 15, 0 on the wire.
TEST(OpusTSMuxer, StreamCadenceTimestampsAndCounters) {
  opusTSMuxer mux;
  std::vector<int> patCC, pmtCC, audioCC;
  // 90 frames carry tables 18 times, enough for the PAT and PMT counters to pass 15 and wrap to 0.
  for (int f = 0; f < 90; ++f) {
    const std::vector<TSPacket> packets = parse(mux.frame(fakeOpusPacket(200 + f % 3 * 150)));
    const bool tables = f % 5 == 0;
    std::size_t i = 0;
    if (tables) {
      ASSERT_GE(packets.size(), 3u);
      EXPECT_EQ(packets[0].pid, transport::kPATPID);
      EXPECT_EQ(packets[0].payload, concat({{0x00}, kPATSection}));
      EXPECT_EQ(packets[1].pid, transport::kPMTPID);
      EXPECT_EQ(packets[1].payload, concat({{0x00}, kPMTSection}));
      patCC.push_back(packets[0].cc);
      pmtCC.push_back(packets[1].cc);
      i = 2;
    }
    ASSERT_LT(i, packets.size());
    EXPECT_TRUE(packets[i].unitStart) << "frame " << f;
    EXPECT_TRUE(packets[i].hasPCR) << "frame " << f;
    EXPECT_EQ(packets[i].pcrBase, 1800u * f);
    for (; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].pid, transport::kAudioPID) << "frame " << f << ": tables only every fifth frame";
      // The PCR belongs to the first audio packet of a frame and to no later one.
      EXPECT_EQ(packets[i].hasPCR, packets[i].unitStart);
      audioCC.push_back(packets[i].cc);
    }
    const std::vector<Bytes> pes = audioPES(packets);
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_EQ(ptsOf(pes[0]), 1800u * f);
  }
  for (const std::vector<int>* counters : {&patCC, &pmtCC, &audioCC}) {
    ASSERT_GT(counters->size(), 16u);
    for (std::size_t k = 0; k < counters->size(); ++k) ASSERT_EQ((*counters)[k], static_cast<int>(k % 16)) << k;
  }
}

// Where the payload lands for each size: stuffing always in the adaptation
// field, a 183-byte rest gets an empty adaptation field, 184 none at all.
TEST(OpusTSMuxer, PackSplitsAndStuffs) {
  struct Expect {
    std::size_t payloadBytes;
    int adaptationLength;  // -1: no adaptation field
  };
  struct Case {
    std::size_t size;
    bool withPCR;
    std::vector<Expect> packets;
  };
  // A plain packet holds 184 bytes, one with a PCR 176. One byte less than 184 is absorbed by the
  // length byte alone, two less also need the flags byte, and further gaps are filled with 0xFF.
  // So 359 with a PCR is 176 + 183.
  const Case cases[] = {
      {0, false, {}},
      {1, false, {{1, 182}}},
      {182, false, {{182, 1}}},
      {183, false, {{183, 0}}},
      {184, false, {{184, -1}}},
      {185, false, {{184, -1}, {1, 182}}},
      {368, false, {{184, -1}, {184, -1}}},
      {176, true, {{176, 7}}},
      {177, true, {{176, 7}, {1, 182}}},
      {359, true, {{176, 7}, {183, 0}}},
      {360, true, {{176, 7}, {184, -1}}},
  };
  for (const Case& c : cases) {
    // A new muxer for each case starts the audio counter at 0, which lets the counter be compared
    // with the packet index.
    opusTSMuxer mux;
    const Bytes payload = fakeOpusPacket(c.size);
    const Bytes before = {0xAA};
    const Bytes out = mux.pack(before, transport::kAudioPID, payload, opusTSMuxer::Counter::audio, c.withPCR, 0);
    ASSERT_EQ(out.size(), 1 + 188 * c.packets.size()) << c.size;
    EXPECT_EQ(out[0], 0xAA) << "output so far kept";
    const std::vector<TSPacket> packets = parse(Bytes(out.begin() + 1, out.end()));
    Bytes carried;
    for (std::size_t k = 0; k < packets.size(); ++k) {
      const TSPacket& t = packets[k];
      EXPECT_EQ(t.unitStart, k == 0) << c.size;
      EXPECT_EQ(t.cc, static_cast<int>(k)) << c.size;
      EXPECT_EQ(t.payload.size(), c.packets[k].payloadBytes) << c.size << " packet " << k;
      EXPECT_EQ(t.hasAdaptation ? t.adaptationLength : -1, c.packets[k].adaptationLength) << c.size << " packet " << k;
      EXPECT_EQ(t.hasPCR, c.withPCR && k == 0) << c.size;
      // Length 0 has no flags byte to check, and a PCR packet has its flag set, so both are left
      // out.
      if (t.adaptationLength >= 1 && !t.hasPCR) {
        EXPECT_EQ(t.raw[5], 0x00) << "flags byte";
        EXPECT_EQ(Bytes(t.raw.begin() + 6, t.raw.begin() + static_cast<std::ptrdiff_t>(t.payloadOffset)),
                  Bytes(t.payloadOffset - 6, 0xFF));
      }
      carried.insert(carried.end(), t.payload.begin(), t.payload.end());
    }
    EXPECT_EQ(carried, payload) << c.size;
  }
}

TEST(OpusTSMuxer, PCRCarries33Bits) {
  opusTSMuxer mux;
  const Bytes out = mux.pack({}, transport::kAudioPID, fakeOpusPacket(10), opusTSMuxer::Counter::audio, true,
                             0x1'2345'6789ull);
  ASSERT_EQ(out.size(), 188u);
  // 0x123456789 is odd, so its lowest bit lands in the top of the fifth byte, turning 7E into FE.
  EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 12), (Bytes{0x10, 0x91, 0xA2, 0xB3, 0xC4, 0xFE, 0x00}));
}

}  // namespace

// The send path writes each frame into its ring slot: the same bytes as a
// frame of its own, maxFrameBytes always enough, and a slot too short for a
// frame refused without writing or moving the stream on.
TEST(OpusTSMuxer, FrameIntoASlotWritesTheSameStreamAndRefusesAShortSlot) {
  // Both muxers get the same packets in the same order, so their tables, timestamps and counters
  // must stay in step.
  opusTSMuxer byVector;
  opusTSMuxer bySlot;
  // Sizes across every packet count, the 255-byte steps of au_size and the
  // largest Opus packet, over more than one table period.
  const std::size_t sizes[] = {0, 1, 150, 155, 156, 254, 255, 256, 331, 332, 509, 510, 700, 1000, 1275, 3999};
  // The ten spare bytes keep slot[n] inside the buffer even if the largest frame fills its whole
  // bound.
  Bytes slot(opusTSMuxer::maxFrameBytes(3999) + 10, 0xEE);
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes opus = fakeOpusPacket(size);
    const Bytes expected = byVector.frame(opus);
    ASSERT_LE(expected.size(), opusTSMuxer::maxFrameBytes(size));

    // One byte short: nothing written, nothing counted.
    std::fill(slot.begin(), slot.end(), 0xEE);
    EXPECT_EQ(bySlot.frameInto(opus, std::span(slot).first(expected.size() - 1)), 0u);
    EXPECT_EQ(slot, Bytes(slot.size(), 0xEE));

    // The same packet again after the refusal: a counter or timestamp moved by the failed call
    // would make these bytes differ from the expected ones.
    const std::size_t n = bySlot.frameInto(opus, slot);
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(Bytes(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(n)), expected);
    EXPECT_EQ(slot[n], 0xEE) << "nothing written past the frame";
  }
}
