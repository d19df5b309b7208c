/*
 * Paints the LCD panel from an LcdView in one pass, background first, then the title, the column
 * header and a row per link. It keeps no state; the texts and the lit-segment rule come from the
 * LCD model.
 */
#include "ui/lcd_panel.h"

#include <cstddef>

#include "core/link_id.h"

namespace ui {

void paintLCD(Canvas& c, const LcdView& v) {
  c.fillGradient(Rect{0, 0, kLcdWidth, kLcdHeight}, kLcdBackTop, kLcdBackBottom, 9);
  c.drawRoundedOutline(Rect{1, 1, kLcdWidth - 1, kLcdHeight - 1}, kLcdOutline, 2, 9);

  const auto text = [&](std::string_view s, const Rect& box) {
    c.drawText(s, box, FontName::lcd, kLcdText, kTextSingleLine);
  };
  text(lcdTitle(v.codec, v.bitrate), Rect::xywh(16, 8, 840, 24));
  text(kLcdColumnHeader, Rect::xywh(16, 34, 840, 23));

  for (const core::LinkId link : core::kAllLinks) {
    const std::size_t i = core::linkIndex(link);
    const int y = kLcdFirstRowY + kLcdRowPitch * static_cast<int>(i);
    const int32_t e = v.levels[i];
    text(core::linkNames(link).lcd, Rect::xywh(16, y, 60, 24));
    text(lcdRateText(v.rates[i]), Rect::xywh(105, y, 170, 24));
    for (int j = 0; j < kLcdBarSegments; ++j) {
      // Segments are 11 wide with a gap of 3; the last starts at 340 + 14 * 23 = 662 and ends at
      // 673, short of the level text at 705.
      const int x = 340 + 14 * j;
      c.fillRect(Rect{x, y + 5, x + 11, y + 17}, lcdSegmentLit(j, e) ? kLcdText : kLcdUnlit);
    }
    text(lcdLevelText(e), Rect::xywh(705, y, 150, 24));
  }
}

}  // namespace ui
