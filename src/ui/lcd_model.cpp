/*
 * Turns link byte counters and levels into the texts, bar segments and repaint decisions of the
 * LCD panel. Each tick feeds update, which keeps the last rates and levels; view later combines
 * them with the codec and bit rate of the moment for painting.
 */
#include "ui/lcd_model.h"

#include <cstdio>
#include <utility>

#include "core/link_values.h"
#include "ui/view_logic.h"

namespace ui {

std::string displayCodec(bool sendActive, std::string_view activeCodec, std::string_view configCodec) {
  const std::string_view codec = sendActive ? activeCodec : configCodec;
  return std::string(core::Codec::fromName(codec).name());
}

int64_t shownBitrate(bool sendActive, int64_t activeBitrate, int64_t configBitrate) {
  return sendActive ? activeBitrate : core::Bitrate::orDefault(configBitrate).kbps();
}

std::string lcdTitle(std::string_view codec, int64_t bitrate) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "QUALIDADE TX: %s %lld kb/s", codecCaption(codec),
                static_cast<long long>(bitrate));
  return buf;
}

std::string lcdRateText(double kbps) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%7.1f", kbps);
  return buf;
}

std::string lcdLevelText(int32_t level) {
  if (level <= 0) return "-- dBFS";
  char buf[64];
  // Maps 0..1000 linearly onto -48..0 dBFS: level 500 gives 500 * 48 / 1000 - 48 = -24.
  std::snprintf(buf, sizeof buf, "%.0f dBFS", static_cast<double>(level) * 48.0 / 1000.0 - 48.0);
  return buf;
}

bool lcdSegmentLit(int segment, int32_t level) {
  // Integer thresholds: segment 12 needs a level above 500, so level 500 lights segments 0 to 11,
  // half the bar.
  return segment * 1000 / kLcdBarSegments < level;
}

bool sameLcdPicture(const LcdView& a, const LcdView& b) {
  if (a.levels != b.levels || lcdTitle(a.codec, a.bitrate) != lcdTitle(b.codec, b.bitrate)) return false;
  for (size_t i = 0; i < a.rates.size(); ++i) {
    // Compared as printed, so 96.01 and 96.04 count as equal and cause no repaint.
    if (lcdRateText(a.rates[i]) != lcdRateText(b.rates[i])) return false;
  }
  return true;
}

// sampleTime_ must call the member clock_, as the parameter has been moved from; this relies on
// clock_ being declared before it.
LcdModel::LcdModel(Clock clock, const std::array<int64_t, core::kLinkCount>& counters)
    : clock_(std::move(clock)), previous_(counters), sampleTime_(clock_()) {}

LcdModel::LcdModel(const std::array<int64_t, core::kLinkCount>& counters)
    : LcdModel([] { return std::chrono::steady_clock::now(); }, counters) {}

bool LcdModel::update(const LcdReading& now) {
  bool sampled = false;
  const auto t = clock_();
  if (t - sampleTime_ >= std::chrono::seconds(1)) {
    const double seconds = std::chrono::duration<double>(t - sampleTime_).count();
    for (size_t i = 0; i < rates_.size(); ++i) {
      // Divides by the time really elapsed, since ticks may come late: 12000 bytes in 1 s are 96
      // kb/s, in 2 s 48.
      rates_[i] = static_cast<double>(now.counters[i] - previous_[i]) * 8.0 / 1000.0 / seconds;
      previous_[i] = now.counters[i];
    }
    sampleTime_ = t;
    sampled = true;
  }
  if (now.levels != levels_ || now.bitrate != lastBitrate_ || now.codec != lastCodec_) {
    levels_ = now.levels;
    lastBitrate_ = now.bitrate;
    lastCodec_ = now.codec;
    return true;
  }
  return sampled;
}

LcdView LcdModel::view(std::string codec, int64_t bitrate) const {
  LcdView v;
  v.codec = std::move(codec);
  v.bitrate = bitrate;
  v.rates = rates_;
  v.levels = levels_;
  return v;
}

}  // namespace ui
