// What the LCD status panel shows and when it repaints: the send quality, the
// data rate of each link sampled at most once a second from its byte counter,
// and the programme level of each link. The panel has a row per link, by
// linkIndex (TX, RX1, RX2: core::LinkNames).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/link_id.h"

namespace ui {

// The codec the panel names, "opus" or "aac": the active send codec while a
// send runs, the configured one otherwise; "opus" in any letter case counts.
std::string displayCodec(bool sendActive, std::string_view activeCodec, std::string_view configCodec);

// The bit rate the panel names: the active send bit rate while a send runs,
// otherwise the configured one when it is a bit rate the sender offers, else 96.
int64_t shownBitrate(bool sendActive, int64_t activeBitrate, int64_t configBitrate);

// Everything paintLCD draws.
struct LcdView {
  std::string codec = "aac";                // displayCodec()
  int64_t bitrate = 96;                     // shownBitrate()
  std::array<double, core::kLinkCount> rates{};    // kb/s of each link over the last sample
  std::array<int32_t, core::kLinkCount> levels{};  // RMS levels 0..1000 of each link
};

// Texts and bar rules of one panel.
std::string lcdTitle(std::string_view codec, int64_t bitrate);  // "QUALIDADE TX: AAC 96 kb/s"
std::string lcdRateText(double kbps);                           // "%7.1f"
std::string lcdLevelText(int32_t level);                        // "-- dBFS" or "%.0f dBFS"
inline constexpr int kLcdBarSegments = 24;
// Each of the 24 segments stands for 2 dB; the first lights for any level above 0.
bool lcdSegmentLit(int segment, int32_t level);

// True when paintLCD draws the same pixels for both views: the same title,
// the same rate texts (one decimal) and the same levels. A window that keeps
// its last picture repaints it only when this is false.
bool sameLcdPicture(const LcdView& a, const LcdView& b);

// The values updateLCD reads on a tick.
struct LcdReading {
  std::array<int64_t, core::kLinkCount> counters{};  // byte counters of each link
  std::array<int32_t, core::kLinkCount> levels{};    // RMS levels
  int64_t bitrate = 96;               // shownBitrate()
  std::string codec = "aac";          // displayCodec()
};

// The panel state of createLCD/updateLCD. The clock is injectable so that
// the one-second sampling can be tested without waiting.
class LcdModel {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // createLCD's first sample: the counters as they are now.
  LcdModel(Clock clock, const std::array<int64_t, core::kLinkCount>& counters);
  explicit LcdModel(const std::array<int64_t, core::kLinkCount>& counters);  // the steady clock

  // updateLCD: true when the panel must be invalidated — a shown level, the
  // bit rate or the codec changed, or a new rate sample was taken (at least
  // one second after the previous one).
  bool update(const LcdReading& now);

  // What the panel paints: the title reads the codec and bit rate as they
  // are at paint time; the rows show the last rates and last shown levels.
  LcdView view(std::string codec, int64_t bitrate) const;

  const std::array<double, core::kLinkCount>& rates() const { return rates_; }
  const std::array<int32_t, core::kLinkCount>& levels() const { return levels_; }

 private:
  Clock clock_;
  std::array<int64_t, core::kLinkCount> previous_{};
  std::chrono::steady_clock::time_point sampleTime_;
  std::array<double, core::kLinkCount> rates_{};
  std::array<int32_t, core::kLinkCount> levels_{};
  int64_t lastBitrate_ = 0;
  std::string lastCodec_;
};

}  // namespace ui
