// A window as the screen shows it, and the comparisons the window tests make
// on it: the Win32 window under Wine and the GTK window read their pixels
// each in their own way, then judge them the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ui/canvas.h"

namespace testsupport {

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> rgb;  // 0x00RRGGBB, rows from the top
  uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

// The largest difference of one colour channel.
inline int channelDistance(uint32_t a, uint32_t b) {
  int d = 0;
  for (int shift : {0, 8, 16})
    d = std::max(d, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
  return d;
}

// Pixels of [left, right) x [top, bottom) within `tolerance` of `color`.
inline int countNear(const Pixels& p, long left, long top, long right, long bottom, ui::Color color,
                     int tolerance) {
  const uint32_t want =
      (static_cast<uint32_t>(color.red()) << 16) | (static_cast<uint32_t>(color.green()) << 8) | color.blue();
  int n = 0;
  for (long y = std::max(0L, top); y < std::min<long>(p.height, bottom); ++y)
    for (long x = std::max(0L, left); x < std::min<long>(p.width, right); ++x)
      n += channelDistance(p.at(static_cast<int>(x), static_cast<int>(y)), want) <= tolerance;
  return n;
}

// Fraction of the compared pixels within `tolerance` per channel.
inline double sameFraction(const Pixels& a, const Pixels& b, int tolerance, int* compared) {
  const int w = std::min(a.width, b.width);
  const int h = std::min(a.height, b.height);
  long same = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) same += channelDistance(a.at(x, y), b.at(x, y)) <= tolerance;
  *compared = w * h;
  return w * h > 0 ? static_cast<double>(same) / (w * h) : 0.0;
}

}  // namespace testsupport
