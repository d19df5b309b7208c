// The LCD-style status panel: send quality, and per link the data rate and
// the programme level as a 24-segment bar and a dBFS figure.
#pragma once

#include "core/link_id.h"
#include "ui/canvas.h"
#include "ui/lcd_model.h"

namespace ui {

inline constexpr int kLcdWidth = 878;
// Under the title and the column header, a row per link (core::kLinkCount),
// then a margin: 144 pixels for the three links.
inline constexpr int kLcdFirstRowY = 60;
inline constexpr int kLcdRowPitch = 25;
inline constexpr int kLcdHeight = kLcdFirstRowY + kLcdRowPitch * static_cast<int>(core::kLinkCount) + 9;

inline constexpr Color kLcdBackTop{0xDEC6B2};
inline constexpr Color kLcdBackBottom{0xCDAB90};
inline constexpr Color kLcdOutline{0x694230};
inline constexpr Color kLcdText{0x743C27};
inline constexpr Color kLcdUnlit{0xBF9F87};

inline constexpr const char* kLcdColumnHeader = "LINK       kb/s              MODULAÇÃO";

// Draws the whole kLcdWidth x kLcdHeight panel with its top-left corner at (0, 0).
void paintLCD(Canvas& c, const LcdView& view);

}  // namespace ui
