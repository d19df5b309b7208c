// What the settings window paints itself: background, the six labels, the
// frames behind the three ID fields and the two hints. Its buttons and list
// items are drawn by drawButton and drawComboItem.
#pragma once

#include "ui/canvas.h"
#include "ui/controls.h"

namespace ui {

// The area the background fill covers: the whole frame.
inline constexpr int kSettingsClientWidth = kSettingsWindowFrame.width();    // 560
inline constexpr int kSettingsClientHeight = kSettingsWindowFrame.height();  // 680

void paintSettings(Canvas& c);

// The settings window with its owner-drawn buttons and the two lists'
// selection fields, for looking at it without a desktop. The edit fields and
// check boxes are native controls and are not drawn.
struct SettingsScene {
  int codecIndex = 0;    // selection of the codec list (-1: none)
  int bitrateIndex = 2;  // selection of the bit rate list
};
void paintSettingsScene(BitmapCanvas& target, const SettingsScene& scene);

}  // namespace ui
