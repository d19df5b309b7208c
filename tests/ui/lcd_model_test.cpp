#include "ui/lcd_model.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LcdTexts, CodecAndBitrateShown) {
  struct CodecCase {
    bool active;
    const char* activeCodec;
    const char* configCodec;
    const char* want;
  };
  const CodecCase codecs[] = {
      {false, "aac", "Opus", "opus"}, {false, "opus", "OPUS", "opus"}, {false, "opus", "aac", "aac"},
      {false, "", "", "aac"},         {false, "", "opus ", "aac"},     {true, "opus", "aac", "opus"},
      {true, "aac", "opus", "aac"},   {true, "oPuS", "", "opus"},
  };
  for (const auto& c : codecs) {
    EXPECT_EQ(displayCodec(c.active, c.activeCodec, c.configCodec), c.want)
        << c.active << " " << c.activeCodec << " " << c.configCodec;
  }

  struct BitrateCase {
    bool active;
    int64_t activeBitrate;
    int64_t configBitrate;
    int64_t want;
  };
  const BitrateCase bitrates[] = {
      {false, 0, 100, 96}, {false, 0, 0, 96},     {false, 0, 256, 256},
      {false, 0, 32, 32},  {true, 128, 100, 128}, {true, 64, 256, 64},
  };
  for (const auto& b : bitrates) {
    EXPECT_EQ(shownBitrate(b.active, b.activeBitrate, b.configBitrate), b.want)
        << b.active << " " << b.activeBitrate << " " << b.configBitrate;
  }

  EXPECT_EQ(lcdTitle("aac", 96), "QUALIDADE TX: AAC 96 kb/s");
  EXPECT_EQ(lcdTitle("opus", 256), "QUALIDADE TX: OPUS 256 kb/s");
}

TEST(LcdTexts, RateLevelAndBar) {
  EXPECT_EQ(lcdRateText(0.0), "    0.0");
  EXPECT_EQ(lcdRateText(96.0), "   96.0");
  EXPECT_EQ(lcdRateText(1234.56), " 1234.6");
  EXPECT_EQ(lcdRateText(12345678.0), "12345678.0");  // wider than 7: nothing is cut

  struct LevelCase {
    int32_t level;
    const char* text;
    int lit;  // segments 0..lit-1 lit, the rest unlit
  };
  const LevelCase levels[] = {
      {0, "-- dBFS", 0},   {-3, "-- dBFS", 0}, {1, "-48 dBFS", 1},   {42, "-46 dBFS", 2},
      {875, "-6 dBFS", 21}, {876, "-6 dBFS", 22}, {958, "-2 dBFS", 23}, {959, "-2 dBFS", 24},
      {1000, "0 dBFS", 24},
  };
  for (const auto& l : levels) {
    EXPECT_EQ(lcdLevelText(l.level), l.text) << l.level;
    for (int j = 0; j < kLcdBarSegments; ++j) {
      EXPECT_EQ(lcdSegmentLit(j, l.level), j < l.lit) << "level " << l.level << " segment " << j;
    }
  }
}

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point now{Clock::time_point{} + 1000h};
  LcdModel::Clock fn() {
    return [this] { return now; };
  }
};

LcdReading reading(std::array<int64_t, 3> counters, std::array<int32_t, 3> levels = {},
                   int64_t bitrate = 96, std::string codec = "aac") {
  return LcdReading{counters, levels, bitrate, std::move(codec)};
}

TEST(LcdModel, RatesSampledOncePerSecond) {
  ManualClock clock;
  LcdModel m(clock.fn(), {1000, 50, 0});

  // The first tick always repaints: nothing has been shown yet.
  EXPECT_TRUE(m.update(reading({1000, 50, 0})));
  EXPECT_EQ(m.rates(), (std::array<double, 3>{0, 0, 0}));

  // Under one second: no sample, and nothing else moved, so no repaint.
  clock.now += 999ms;
  EXPECT_FALSE(m.update(reading({7000, 50, 0})));
  EXPECT_EQ(m.rates()[0], 0.0);

  // One second after the first sample: 12,000 bytes on TX give 96 kb/s.
  clock.now += 1ms;
  EXPECT_TRUE(m.update(reading({13000, 1050, 0})));
  EXPECT_EQ(lcdRateText(m.rates()[0]), "   96.0");
  EXPECT_DOUBLE_EQ(m.rates()[1], 8.0);
  EXPECT_EQ(lcdRateText(m.rates()[2]), "    0.0");

  // The rate is over the real elapsed time, not a nominal second.
  clock.now += 2500ms;
  EXPECT_TRUE(m.update(reading({13000 + 25000, 1050, 0})));
  EXPECT_DOUBLE_EQ(m.rates()[0], 80.0);
  EXPECT_EQ(m.rates()[1], 0.0);  // a link that stopped shows 0.0 from its next sample

  // Ticks in between repaint nothing while all is still.
  for (int i = 0; i < 24; ++i) {
    clock.now += 40ms;
    EXPECT_FALSE(m.update(reading({38000, 1050, 0}))) << i;
  }
  clock.now += 40ms;
  EXPECT_TRUE(m.update(reading({38000, 1050, 0})));
}

TEST(LcdModel, RepaintsWhenShownValuesChange) {
  ManualClock clock;
  LcdModel m(clock.fn(), {0, 0, 0});
  EXPECT_TRUE(m.update(reading({0, 0, 0})));
  EXPECT_FALSE(m.update(reading({0, 0, 0})));

  EXPECT_TRUE(m.update(reading({0, 0, 0}, {0, 0, 875})));
  EXPECT_EQ(m.levels()[2], 875);
  EXPECT_FALSE(m.update(reading({0, 0, 0}, {0, 0, 875})));
  EXPECT_TRUE(m.update(reading({0, 0, 0}, {0, 0, 875}, 128)));         // bitrate
  EXPECT_TRUE(m.update(reading({0, 0, 0}, {0, 0, 875}, 128, "opus")));  // codec
  EXPECT_FALSE(m.update(reading({0, 0, 0}, {0, 0, 875}, 128, "opus")));

  const LcdView v = m.view("opus", 128);
  EXPECT_EQ(v.codec, "opus");
  EXPECT_EQ(v.bitrate, 128);
  EXPECT_EQ(v.levels, (std::array<int32_t, 3>{0, 0, 875}));
}

}  // namespace
}  // namespace ui
