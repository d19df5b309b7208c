// The 48-segment level meter under each link: 1 dB per segment over -48 to
// 0 dBFS, a normal, a warning and an overload zone, and a thin peak marker.
// Segments and marker light only while the link is connected (state 2).
#pragma once

#include <cstdint>

#include "ui/canvas.h"

namespace ui {

inline constexpr int kVUSegments = 48;
inline constexpr int kVUWarningFrom = 42;   // -6 dBFS
inline constexpr int kVUOverloadFrom = 46;  // -2 dBFS

inline constexpr Color kVUTroughTop{0x2D1C07};
inline constexpr Color kVUTroughBottom{0x201304};
inline constexpr Color kVUTroughOutline{0x8F690E};
inline constexpr Color kVUUnlit{0x442F0C};
inline constexpr Color kVUNormalSend{0xFAE526};
inline constexpr Color kVUNormalReceive{0xC0F62D};
inline constexpr Color kVUWarning{0x36C5FF};
inline constexpr Color kVUOverload{0x624EFF};
inline constexpr Color kVUPeak{0xFFF9ED};

// Lit segments for an RMS level: the level rounded up to whole dB above
// -48 dBFS; none unless connected.
int vuLitSegments(int32_t rms, int32_t state);
// The segment whose left edge carries the peak marker, or -1 for no marker.
int vuPeakSegment(int32_t peak, int32_t state);
// Segment width for a meter width; the step between segments is this + 3.
inline constexpr int vuSegmentWidth(int width) { return (width - 151) / 48; }

void drawVUMeter(Canvas& c, int left, int top, int width, int height, int32_t rms, int32_t peak,
                 int32_t state, bool send);

}  // namespace ui
