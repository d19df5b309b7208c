#include "ui/settings_paint.h"

#include <memory>

#include "ui/main_paint.h"
#include "ui/settings_rules.h"

namespace ui {

void paintSettings(Canvas& c) {
  c.fillRect(Rect{0, 0, kSettingsClientWidth, kSettingsClientHeight}, kBackgroundColor);
  static constexpr std::pair<int, const char*> kLabels[] = {
      {24, "Stream ID de envio"},          {86, "Stream ID da recepção 1"},
      {148, "Stream ID da recepção 2"},    {216, "Codec de áudio no envio"},
      {284, "Qualidade de áudio no envio"}, {352, "Latência (ms): de 1 a 10000"},
  };
  for (const auto& [y, label] : kLabels) {
    c.drawText(label, Rect::xywh(30, y, 485, 26), FontName::label, kLabelColor, kTextVCenter | kTextSingleLine);
  }
  drawFieldFrame(c, Rect{26, 46, 519, 88});
  drawFieldFrame(c, Rect{26, 108, 519, 150});
  drawFieldFrame(c, Rect{26, 170, 519, 212});
  c.drawText("Menor latência: menos atraso, maior risco de cortes.", Rect::xywh(30, 538, 485, 23),
             FontName::small, kHintColor, kTextSingleLine);
  c.drawText("Após salvar, pare e conecte novamente os links.", Rect::xywh(30, 558, 485, 23), FontName::small,
             kHintColor, kTextSingleLine);
}

namespace {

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
  drawChildButton(target, kUpdatesButtonID, Rect::xywh(205, 8, 125, 32));
  drawChildButton(target, kHelpButtonID, Rect::xywh(340, 8, 175, 32));
  const bool codecOK = s.codecIndex >= 0 && static_cast<std::size_t>(s.codecIndex) < kCodecItems.size();
  drawChildList(target, Rect::xywh(30, 242, 485, 30), codecOK ? s.codecIndex : -1,
                codecOK ? kCodecItems[s.codecIndex] : "");
  const bool bitrateOK = s.bitrateIndex >= 0 && s.bitrateIndex < 6;
  drawChildList(target, Rect::xywh(30, 310, 485, 30), bitrateOK ? s.bitrateIndex : -1,
                bitrateOK ? kBitrateItems[s.bitrateIndex] : "");
  drawChildButton(target, kSaveButtonID, Rect::xywh(30, 590, 230, 44));
  drawChildButton(target, kCancelButtonID, Rect::xywh(285, 590, 230, 44));
}

}  // namespace ui
