/*
 * Turns a level and a link state into a count of lit segments and a marker position, then paints
 * back to front: trough, segments, marker. The two level functions hold the arithmetic and draw
 * nothing; the drawing keeps no state between calls.
 */
#include "ui/vu_meter.h"

#include <algorithm>

namespace ui {

namespace {
constexpr int32_t kConnected = 2;
}

// Adding 999 before the division rounds up, so the smallest positive level lights one segment: 1
// gives 1047 / 1000 = 1, and 500 gives 24999 / 1000 = 24.
int vuLitSegments(int32_t rms, int32_t state) {
  if (state != kConnected || rms <= 0) return 0;
  // 64-bit: a level is 0..1000, but nothing stops a wild value from overflowing.
  const int64_t n = (static_cast<int64_t>(rms) * kVUSegments + 999) / 1000;
  return static_cast<int>(std::min<int64_t>(n, kVUSegments));
}

int vuPeakSegment(int32_t peak, int32_t state) {
  if (peak <= 0 || state != kConnected) return -1;
  // Capping before the multiplication keeps the index within 0..47: 500 gives 23, and 1000 or more
  // gives 47.
  return std::min<int32_t>(peak, 1000) * 47 / 1000;
}

void drawVUMeter(Canvas& c, int left, int top, int width, int height, int32_t rms, int32_t peak,
                 int32_t state, bool send) {
  const int bottom = top + height;
  const Rect trough{left, top, left + width, bottom};
  c.fillGradient(trough, kVUTroughTop, kVUTroughBottom, 8);
  c.drawRoundedOutline(trough, kVUTroughOutline, 1, 8);

  const int n = vuLitSegments(rms, state);
  const Color normal = send ? kVUNormalSend : kVUNormalReceive;
  const int w = vuSegmentWidth(width);
  const int step = w + 3;
  for (int i = 0; i < kVUSegments; ++i) {
    Color color = kVUUnlit;
    if (i < n) color = i < kVUWarningFrom ? normal : (i < kVUOverloadFrom ? kVUWarning : kVUOverload);
    const int x = left + step * i + 5;
    c.fillRect(Rect{x, top + 4, x + w, bottom - 4}, color);
  }

  const int k = vuPeakSegment(peak, state);
  if (k >= 0) {
    const int x = left + step * k;
    c.fillRect(Rect{x + 5, top + 1, x + 7, bottom - 1}, kVUPeak);
  }
}

}  // namespace ui
