/*
 * Paints the settings window in two layers. paintSettings fills the whole area first, so it has to
 * run before anything else is drawn, then places labels, frames and hints from the control table's
 * rectangles. paintSettingsScene adds the buttons and the two list fields, each painted on a small
 * bitmap of its own and copied into the target.
 */
#include "ui/settings_paint.h"

#include <cstddef>
#include <iterator>
#include <memory>

#include "ui/controls.h"
#include "ui/main_paint.h"
#include "ui/settings_rules.h"

namespace ui {

void paintSettings(Canvas& c) {
  c.fillRect(Rect{0, 0, kSettingsClientWidth, kSettingsClientHeight}, kBackgroundColor);
  // Each label sits in the 26 pixels above its control; the frames go on
  // after all labels, as they always have (the two touch).
  for (const ControlSpec& control : settingsWindowControls()) {
    if (control.label == nullptr) continue;
    const Rect& r = control.rect;
    c.drawText(control.label, Rect::xywh(r.left, r.top - 26, r.width(), 26), FontName::label, kLabelColor,
               kTextVCenter | kTextSingleLine);
  }
  for (const ControlSpec& control : settingsWindowControls()) {
    if (control.framed) drawFieldFrame(c, control.rect.inflated(4));
  }
  // The two hints stand just above the Salvar button, wherever it is.
  const int hints = controlRect(kSaveButtonID).top - 52;
  // The hints start 52 and 32 pixels above the button and are 23 high, so the second ends 9 pixels
  // clear of it.
  c.drawText("Menor latência: menos atraso, maior risco de cortes.", Rect::xywh(30, hints, 485, 23),
             FontName::small, kHintColor, kTextSingleLine);
  c.drawText("Após salvar, pare e conecte novamente os links.", Rect::xywh(30, hints + 20, 485, 23),
             FontName::small, kHintColor, kTextSingleLine);
}

namespace {

// The button is painted as if its corner were 0,0, then copied to its place. If the bitmap cannot
// be made, the button is left out and the rest of the scene still appears.
void drawChildButton(BitmapCanvas& target, int id, const Rect& where) {
  auto child = makeBitmapCanvas(where.width(), where.height());
  if (!child) return;
  drawButton(*child, id, 0, Rect{0, 0, where.width(), where.height()});
  target.copyFrom(*child, where.left, where.top);
}

void drawChildList(BitmapCanvas& target, const Rect& where, int index, std::string_view text) {
  auto child = makeBitmapCanvas(where.width(), where.height());
  if (!child) return;
  drawComboItem(*child, Rect{0, 0, where.width(), where.height()}, false, index, text);
  target.copyFrom(*child, where.left, where.top);
}

}  // namespace

void paintSettingsScene(BitmapCanvas& target, const SettingsScene& s) {
  paintSettings(target);
  for (const int button : {kUpdatesButtonID, kHelpButtonID}) drawChildButton(target, button, controlRect(button));
  // The range test comes before the array is indexed. Anything outside it, such as -1, is drawn as
  // no selection with empty text.
  const bool codecOK = s.codecIndex >= 0 && static_cast<std::size_t>(s.codecIndex) < kCodecItems.size();
  drawChildList(target, listFieldRect(controlRect(kCodecListID), 0), codecOK ? s.codecIndex : -1,
                codecOK ? kCodecItems[s.codecIndex] : "");
  const bool bitrateOK = s.bitrateIndex >= 0 && static_cast<std::size_t>(s.bitrateIndex) < std::size(kBitrateItems);
  drawChildList(target, listFieldRect(controlRect(kBitrateListID), 0), bitrateOK ? s.bitrateIndex : -1,
                bitrateOK ? kBitrateItems[s.bitrateIndex] : "");
  for (const int button : {kSaveButtonID, kCancelButtonID}) drawChildButton(target, button, controlRect(button));
}

}  // namespace ui
