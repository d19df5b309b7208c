// The LCD-style status panel: send quality, and per link the data rate and
// the programme level as a 24-segment bar and a dBFS figure.
#pragma once

#include "ui/canvas.h"
#include "ui/lcd_model.h"

namespace ui {

inline constexpr int kLcdWidth = 878;
inline constexpr int kLcdHeight = 144;

inline constexpr Color kLcdBackTop{0xDEC6B2};
inline constexpr Color kLcdBackBottom{0xCDAB90};
inline constexpr Color kLcdOutline{0x694230};
inline constexpr Color kLcdText{0x743C27};
inline constexpr Color kLcdUnlit{0xBF9F87};

inline constexpr const char* kLcdColumnHeader = "LINK       kb/s              MODULAÇÃO";

// Draws the whole 878 x 144 panel with its top-left corner at (0, 0).
void paintLCD(Canvas& c, const LcdView& view);

}  // namespace ui
