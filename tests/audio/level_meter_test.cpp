/*
 * Checks how blocks of 16-bit PCM become meter levels from 0 to 1000, how those levels move from
 * block to block, and when an idle meter is cleared. Small builders make blocks of known
 * amplitude, updatePCMLevel applies them to a LevelMeter, and the results are compared with levels
 * worked out from the scale, where -48 dBFS is 0 and full scale is 1000. Later tests work on the
 * set of three meters, one for sending and two for receiving, to show that an update, a clear or
 * an expiry touches only the link it is meant for. The last group checks the tone generators and
 * measuring functions themselves.
 */
#include "audio/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/tone.h"

namespace {

constexpr std::size_t kBlockSamples = 960;  // 20 ms, what every feeder passes

// With one value throughout, RMS and peak have the same amplitude, so both targets are the same
// level.
std::vector<uint8_t> constantBlock(int16_t value) {
  return tone::pcmFromSamples(std::vector<int16_t>(kBlockSamples, value));
}

// The two halves differ by one unit: the peak reaches exactly 32768 through the negative samples,
// while the RMS lies just under full scale and is cut to 999.
std::vector<uint8_t> alternatingFullScale() {
  std::vector<int16_t> s(kBlockSamples);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i % 2 == 0) ? 32767 : -32768;
  return tone::pcmFromSamples(s);
}

// Puts a meter in a chosen starting state without going through the smoothing. silentSince is left
// as it was.
void set(audio::LevelMeter& m, int32_t rms, int32_t peak, int64_t updated) {
  m.rms = rms;
  m.peak = peak;
  m.updated = updated;
}

// Plain copies of the meter's atomic fields, so that one comparison covers all three and a failure
// is easy to read. silentSince is not part of it and has its own test.
struct Snapshot {
  int32_t rms;
  int32_t peak;
  int64_t updated;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snap(const audio::LevelMeter& m) { return {m.rms.load(), m.peak.load(), m.updated.load()}; }

TEST(LevelScale, AmplitudeToLevelEdges) {
  struct Case {
    const char* name;
    double amplitude;
    int32_t level;
  };
  const Case cases[] = {
      {"silence", 0.0, 0},
      {"far below the floor", 1.0 / 32768, 0},
      {"a hair below -48 dBFS", 0.00398107, 0},
      {"-48 dBFS itself computes a hair below 0", 0.0039810717, 0},
      {"-47 dBFS drops the fraction of 20.8", std::pow(10.0, -47.0 / 20.0), 20},
      {"quarter scale, -12.04 dBFS", 0.25, 749},
      {"half scale, -6.02 dBFS", 0.5, 874},
      {"full scale", 1.0, 1000},
      {"above full scale is limited", 2.0, 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(audio::levelFromAmplitude(c.amplitude), c.level) << c.name;
}

// Fed the same block long enough, the RMS settles exactly on its target and
// the peak equals its target from the first update: this pins the targets of
// real blocks independently of the smoothing.
TEST(UpdatePCMLevel, SettlesOnTargetLevels) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    int32_t rms;
    int32_t peak;
  };
  // The sine has its RMS 3.01 dB under its peak: -9.01 dBFS gives 38.99 / 48 * 1000 = 812, and -6
  // dBFS gives 875. Sample value 132 is about -47.90 dBFS, or 2.1, hence 2; 131 is about -47.96
  // dBFS, or 0.76, hence 0. In the three-byte block the first two bytes are the sample -32768 and
  // the third has no partner.
  const Case cases[] = {
      {"silence", constantBlock(0), 0, 0},
      {"-32768 is exactly full scale", constantBlock(-32768), 1000, 1000},
      {"+32767 is a hair below", constantBlock(32767), 999, 999},
      {"alternating full scale: RMS a hair below", alternatingFullScale(), 999, 1000},
      {"sine at -6 dBFS peak", tone::sinePCM(1000.0, -6.0, kBlockSamples), 812, 875},
      {"-47 dBFS", constantBlock(146), 20, 20},
      {"first sample value above level 0", constantBlock(132), 2, 2},
      {"just above -48 dBFS still 0", constantBlock(131), 0, 0},
      {"below -48 dBFS", constantBlock(-130), 0, 0},
      {"odd last byte ignored", {0x00, 0x80, 0x7F}, 1000, 1000},
  };
  for (const Case& c : cases) {
    audio::LevelMeter m;
    // Starting from a cleared meter, the RMS only ever rises here. Each step covers 55 % of the
    // gap and a gap of 1 still rounds up to a step of 1, so 40 blocks are more than enough to land
    // on the target.
    for (int i = 0; i < 40; ++i) audio::updatePCMLevel(c.block, m);
    EXPECT_EQ(m.rms.load(), c.rms) << c.name;
    EXPECT_EQ(m.peak.load(), c.peak) << c.name;
  }
}

TEST(UpdatePCMLevel, SmoothingAndPeakFallBack) {
  struct Case {
    const char* name;
    int32_t rms0, peak0;
    std::vector<uint8_t> block;
    std::vector<int32_t> rms;   // after each update
    std::vector<int32_t> peak;  // after each update
  };
  const Case cases[] = {
      {"rise from cleared toward 1000 (247.5 rounds to 248)", 0, 0, constantBlock(-32768),
       {550, 798, 909, 959, 982}, {1000, 1000, 1000, 1000, 1000}},
      {"full-scale alternating block from cleared", 0, 0, alternatingFullScale(), {549}, {1000}},
      {"silence: RMS falls 17 %, peak falls 4", 500, 900, constantBlock(0),
       {415, 344, 286}, {896, 892, 888}},
      {"negative half step rounds away from zero", 150, 0, constantBlock(0), {124}, {0}},
      {"peak falls at most 4 toward a lower target", 0, 900, constantBlock(227),
       {55, 80, 91}, {896, 892, 888}},
      {"peak takes a lower target within 4", 0, 900, constantBlock(18546), {493}, {897}},
      {"peak rises at once", 0, 100, constantBlock(-32768), {550}, {1000}},
      {"RMS equal to its target stays", 812, 875, tone::sinePCM(1000.0, -6.0, kBlockSamples),
       {812, 812}, {875, 875}},
      {"peak near the bottom never goes negative", 0, 2, constantBlock(0), {0}, {0}},
  };
  for (const Case& c : cases) {
    audio::LevelMeter m;
    set(m, c.rms0, c.peak0, 0);
    std::vector<int32_t> rms, peak;
    // The length of the expected RMS list sets the number of blocks fed, so the peak list must
    // have the same length.
    for (std::size_t i = 0; i < c.rms.size(); ++i) {
      audio::updatePCMLevel(c.block, m);
      rms.push_back(m.rms);
      peak.push_back(m.peak);
    }
    EXPECT_EQ(rms, c.rms) << c.name;
    EXPECT_EQ(peak, c.peak) << c.name;
  }
}

// Even a silent block counts as an update: the stamp shows that audio is arriving, not that it is
// loud. Reading the clock on both sides gives the range it must fall in.
TEST(UpdatePCMLevel, StampsTheCurrentTime) {
  audio::LevelMeter m;
  set(m, 300, 300, 1);
  const int64_t before = base::unixMillis();
  audio::updatePCMLevel(constantBlock(0), m);
  const int64_t after = base::unixMillis();
  EXPECT_GE(m.updated.load(), before);
  EXPECT_LE(m.updated.load(), after);
  // Wall-clock milliseconds since 1970, not a monotonic counter: past 2020.
  EXPECT_GT(m.updated.load(), int64_t{1577836800000});
}

// Dead air is judged on each block's own level: the smoothed RMS keeps a few
// units long after the sound has gone (17 % of 2 rounds to nothing).
TEST(UpdatePCMLevel, SilentSinceMarksTheFirstSilentBlockOfARun) {
  audio::LevelMeter m;
  audio::updatePCMLevel(alternatingFullScale(), m);
  EXPECT_EQ(m.silentSince.load(), 0);
  audio::updatePCMLevel(constantBlock(100), m);  // −50 dBFS: below the scale
  const int64_t first = m.silentSince.load();
  EXPECT_NE(first, 0);
  EXPECT_LE(first, m.updated.load());
  // 200 more silent blocks must not move the start of the run. The RMS meanwhile sticks at 2,
  // because 17 % of 3 rounds to a step of 1 but 17 % of 2 rounds to 0.
  for (int i = 0; i < 200; ++i) audio::updatePCMLevel(constantBlock(0), m);
  EXPECT_EQ(m.silentSince.load(), first);
  EXPECT_GT(m.rms.load(), 0) << "the needle never reaches 0, so it cannot tell silence";
  audio::updatePCMLevel(constantBlock(200), m);  // −44 dBFS: sound again
  EXPECT_EQ(m.silentSince.load(), 0);
  // Starts a new silent run, so that clear() has a non-zero mark to reset.
  audio::updatePCMLevel(constantBlock(0), m);
  m.clear();
  EXPECT_EQ(m.silentSince.load(), 0);
}

// The time stamp stays too, so empty reads cannot keep a stale meter looking fresh.
TEST(UpdatePCMLevel, BlockShorterThanOneSampleChangesNothing) {
  for (const std::vector<uint8_t>& block : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x7F}}) {
    audio::LevelMeter m;
    set(m, 500, 900, 12345);
    audio::updatePCMLevel(block, m);
    EXPECT_EQ(snap(m), (Snapshot{500, 900, 12345})) << block.size() << " bytes";
  }
}

// The meters that are not addressed hold 7, 8, 9, so a stray write or clear would show. One
// full-scale block on a cleared meter gives RMS 550, the first 55 % step toward 1000, and peak
// 1000.
TEST(Meters, LinkSelectsSendOrReceiveOne) {
  using core::LinkId;
  for (const bool send : {true, false}) {
    audio::Meters meters;
    const LinkId link = send ? LinkId::send : LinkId::receive1;
    audio::LevelMeter& chosen = meters[link];
    audio::LevelMeter& other = meters[send ? LinkId::receive1 : LinkId::send];
    set(other, 7, 8, 9);
    set(meters[LinkId::receive2], 7, 8, 9);

    audio::meterFromPCM(meters, constantBlock(-32768), link);
    EXPECT_EQ(chosen.rms.load(), 550) << "send=" << send;
    EXPECT_EQ(chosen.peak.load(), 1000) << "send=" << send;
    EXPECT_NE(chosen.updated.load(), 0) << "send=" << send;

    audio::clearMeter(meters, link);
    EXPECT_EQ(snap(chosen), (Snapshot{0, 0, 0})) << "send=" << send;
    EXPECT_EQ(snap(other), (Snapshot{7, 8, 9})) << "send=" << send;
    EXPECT_EQ(snap(meters[LinkId::receive2]), (Snapshot{7, 8, 9})) << "send=" << send;
  }
}

// The send meter is cleared only in state 2, with an RMS above 0 and an update more than 400 ms
// old; exactly 400 ms is still fresh. With RMS 0 it is left alone at any age, so its peak of 50
// survives.
TEST(ExpireStaleMeters, SendMeterNeedsConnectedRmsAndAge) {
  constexpr int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    int state;
    int32_t rms, peak;
    int64_t age;
    bool cleared;
  };
  const Case cases[] = {
      {"connected, stale", 2, 10, 20, 401, true},
      {"connected, exactly 400 ms", 2, 10, 20, 400, false},
      {"connected, fresh", 2, 10, 20, 40, false},
      {"connected, rms 0 keeps its peak however old", 2, 0, 50, 1000, false},
      {"stopped", 0, 10, 20, 1000, false},
      {"connecting", 1, 10, 20, 1000, false},
      {"failed and retrying", 3, 10, 20, 1000, false},
      {"FFmpeg did not start", 4, 10, 20, 1000, false},
  };
  for (const Case& c : cases) {
    audio::Meters meters;
    set(meters[core::LinkId::send], c.rms, c.peak, now - c.age);
    audio::expireStaleMeters(meters, {c.state, 0, 0}, now);
    const Snapshot want = c.cleared ? Snapshot{0, 0, 0} : Snapshot{c.rms, c.peak, now - c.age};
    EXPECT_EQ(snap(meters[core::LinkId::send]), want) << c.name;
  }
}

// Unlike the send meter, a receive meter is cleared even when its RMS is already 0, which removes
// a peak left standing. An update time of 0 means it was never fed, so it is not treated as very
// old.
TEST(ExpireStaleMeters, ReceiveMetersNeedConnectedAndATimeOfUpdate) {
  constexpr int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    int state;
    int32_t rms, peak;
    int64_t updated;
    bool cleared;
  };
  const Case cases[] = {
      {"connected, stale", 2, 10, 20, now - 401, true},
      {"connected, stale with rms 0", 2, 0, 20, now - 1000, true},
      {"connected, exactly 400 ms", 2, 10, 20, now - 400, false},
      {"connected, fresh", 2, 10, 20, now - 40, false},
      {"connected, never updated", 2, 10, 20, 0, false},
      {"stopped", 0, 10, 20, now - 1000, false},
      {"connecting", 1, 10, 20, now - 1000, false},
      {"failed and retrying", 3, 10, 20, now - 1000, false},
  };
  for (const bool first : {true, false}) {
    for (const Case& c : cases) {
      audio::Meters meters;
      audio::LevelMeter& link = meters[first ? core::LinkId::receive1 : core::LinkId::receive2];
      audio::LevelMeter& otherLink = meters[first ? core::LinkId::receive2 : core::LinkId::receive1];
      set(link, c.rms, c.peak, c.updated);
      // The other link is just as stale but not connected: its own state rules.
      set(otherLink, 10, 20, now - 1000);
      set(meters[core::LinkId::send], 10, 20, now - 1000);
      // The order is send, receive 1, receive 2. Only the link under test gets the state of the
      // case; the others are stopped.
      const audio::LinkStates states{0, first ? c.state : 0, first ? 0 : c.state};
      audio::expireStaleMeters(meters, states, now);
      const Snapshot want = c.cleared ? Snapshot{0, 0, 0} : Snapshot{c.rms, c.peak, c.updated};
      EXPECT_EQ(snap(link), want) << c.name << (first ? " (receive 1)" : " (receive 2)");
      EXPECT_EQ(snap(otherLink), (Snapshot{10, 20, now - 1000})) << c.name;
      EXPECT_EQ(snap(meters[core::LinkId::send]), (Snapshot{10, 20, now - 1000})) << c.name;
    }
  }
}

// A receive link whose playback stops: the 40 ms window-thread ticks clear
// the meter on the first tick more than 400 ms after the last update.
TEST(ExpireStaleMeters, ClearedOnFirstTickPast400ms) {
  audio::Meters meters;
  const int64_t last = 1'700'000'000'000;
  set(meters[core::LinkId::receive1], 600, 700, last);
  int64_t clearedAt = 0;
  // Ticks fall at 40, 80 and so on. At 400 the age is not yet over the limit, so the clear comes
  // at 440. The bound of 1000 ends the loop if nothing is ever cleared, and clearedAt then stays 0
  // and fails the check.
  for (int64_t tick = last + 40; tick <= last + 1000 && clearedAt == 0; tick += 40) {
    audio::expireStaleMeters(meters, {0, 2, 0}, tick);
    if (meters[core::LinkId::receive1].updated.load() == 0) clearedAt = tick;
  }
  EXPECT_EQ(clearedAt, last + 440);
  EXPECT_EQ(snap(meters[core::LinkId::receive1]), (Snapshot{0, 0, 0}));
}

}  // namespace

// The shared measurement helpers that end-to-end checks rely on, checked
// against tones whose frequency and level are known exactly.
namespace tone_checks {

// A sine's RMS is its peak divided by the square root of 2, which is 3.0103 dB lower. The 0.1 s
// tone gets a tolerance ten times wider, since a shorter stretch fixes the frequency less exactly.
TEST(ToneHelpers, FrequencyAndLevelOfKnownTones) {
  struct Case {
    double frequency;
    double peakDbfs;
    double seconds;
    double toleranceHz;
  };
  const Case cases[] = {
      {997.0, -12.0, 1.0, 0.01},  {1000.0, -3.0, 1.0, 0.01}, {440.25, -40.0, 1.0, 0.01},
      {60.3, -20.0, 1.0, 0.01},   {15123.4, -6.0, 1.0, 0.01}, {997.0, -12.0, 0.1, 0.1},
  };
  for (const Case& c : cases) {
    const auto count = static_cast<std::size_t>(c.seconds * tone::kSampleRate);
    const std::vector<int16_t> s = tone::sineSamples(c.frequency, c.peakDbfs, count, 0.7);
    EXPECT_NEAR(tone::measureFrequency(s), c.frequency, c.toleranceHz) << c.frequency << " Hz, " << c.seconds << " s";
    EXPECT_NEAR(tone::rmsDbfs(s), c.peakDbfs - 3.0103, 0.02) << c.frequency;
    EXPECT_NEAR(tone::peakDbfs(s), c.peakDbfs, 0.02) << c.frequency;
  }
}

// Adds the third harmonic (3 * 997 = 2991 Hz) 20 dB below the tone, noise and a constant offset,
// none of which may pull the measured frequency away. The fixed seed makes runs repeatable. The
// sum peaks near 8231 + 823 + 300 + 500 = 9854, well inside 16 bits, so the cast does not wrap.
TEST(ToneHelpers, FrequencyHoldsUnderNoiseHarmonicsAndOffset) {
  std::vector<int16_t> s = tone::sineSamples(997.0, -12.0, tone::kSampleRate);
  const std::vector<int16_t> third = tone::sineSamples(2991.0, -32.0, tone::kSampleRate, 1.0);
  std::minstd_rand noise(42);
  std::uniform_int_distribution<int> n(-300, 300);  // about -47 dBFS RMS
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(s[i] + third[i] + n(noise) + 500);
  EXPECT_NEAR(tone::measureFrequency(s), 997.0, 0.05);
}

// Silence has no frequency, reported as 0, and its level is minus infinity, as it is for no
// samples at all. Samples are stored low byte first: 256 becomes 00 01 and -32768 becomes 00 80.
// Windows are given as start and length in seconds, so 1.5 and 1.0 on a two-second signal leave
// half a second, 24000 samples, and a start past the end leaves none.
TEST(ToneHelpers, SilenceBytesAndWindows) {
  const std::vector<int16_t> silence(4800, 0);
  EXPECT_EQ(tone::measureFrequency(silence), 0.0);
  EXPECT_TRUE(std::isinf(tone::rmsDbfs(silence)) && tone::rmsDbfs(silence) < 0);
  EXPECT_TRUE(std::isinf(tone::rmsDbfs({})) && tone::rmsDbfs({}) < 0);

  const std::vector<int16_t> s = {0, 1, -1, 32767, -32768, 256};
  const std::vector<uint8_t> bytes = tone::pcmFromSamples(s);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x01}));
  EXPECT_EQ(tone::samplesFromPCM(bytes), s);

  const std::vector<int16_t> second(48000 * 2, 1);
  EXPECT_EQ(tone::window(second, 0.5, 1.0).size(), 48000u);
  EXPECT_EQ(tone::window(second, 1.5, 1.0).size(), 24000u) << "clipped to what exists";
  EXPECT_TRUE(tone::window(second, 3.0, 1.0).empty());
}

}  // namespace tone_checks
