/*
 * Draws the main window, its owner-drawn buttons and list items, and a complete off-screen picture
 * of the window with its children. A live window calls paint for its own surface and drawButton or
 * drawComboItem for single controls; paintMainWindowScene calls the same functions, giving each
 * child its own bitmap and copying it over the painted window. Positions come from the control
 * tables, so both routes share one geometry. No state is kept between calls, but the drawing order
 * matters, as later shapes cover earlier ones.
 */
#include "ui/main_paint.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <utility>

#include "ui/lcd_panel.h"
#include "ui/vu_meter.h"

namespace ui {

namespace {

constexpr uint32_t kLabelFlags = kTextVCenter | kTextSingleLine;
constexpr uint32_t kCenteredFlags = kTextCenter | kTextVCenter | kTextSingleLine;

constexpr Color kPanelTop{0x311D0A};
constexpr Color kPanelBottom{0x241406};
constexpr Color kPanelInnerOutline{0x482F09};
constexpr Color kFieldFrameTop{0x37220D};
constexpr Color kFieldFrameBottom{0x301D09};
constexpr Color kFieldFrameOutline{0xAA8214};
constexpr Color kDevicesBorder{0x865F14};
constexpr Color kLinkPanelBorder{0xBE870C};
constexpr Color kSeparatorColor{0xAC7F15};
constexpr Color kHeaderRuleColor{0x4D3309};
constexpr Color kFooterRuleColor{0x916411};

constexpr ButtonColors kConnectPalette{0x734C07, 0x60410E, 0x361D05, 0xFFDE19, 0xFFFAF4};
constexpr ButtonColors kStopPalette{0x533819, 0x482F18, 0x301D0C, 0xBB9665, 0xF6ECE0};
constexpr ButtonColors kDisabledPalette{0x3E2E15, 0x35250F, 0x2A1A0B, 0x674F2B, 0xA59270};
constexpr Color kPressedTop{0x7C5810};

constexpr Color kComboSelectedBack{0x5F4510};
constexpr Color kComboBack{0x321D08};
constexpr Color kComboSelectedText{0xFFFFFF};

// A device list's selection field, where the main window shows it.
Rect deviceField(int listID) { return listFieldRect(controlRect(listID), 2); }
// The frame painted around it.
Rect deviceFrame(int listID) { return deviceField(listID).inflated(6); }

}  // namespace

// The inner outline is inset by 2 and its corner radius drops from 18 to 16, which keeps the two
// curves parallel.
void drawPanel(Canvas& c, const Rect& r, Color border) {
  c.fillGradient(r, kPanelTop, kPanelBottom, 18);
  c.drawRoundedOutline(r, border, 1, 18);
  c.drawRoundedOutline(r.inflated(-2), kPanelInnerOutline, 1, 16);
}

void drawFieldFrame(Canvas& c, const Rect& r) {
  c.fillGradient(r, kFieldFrameTop, kFieldFrameBottom, 10);
  c.drawRoundedOutline(r, kFieldFrameOutline, 1, 10);
}

// The line is a filled rectangle one pixel wide, with bottom as its lower edge, so its length is
// bottom - top.
void drawVerticalLine(Canvas& c, int x, int top, int bottom, Color color) {
  c.fillRect(Rect{x, top, x + 1, bottom}, color);
}

void drawHorizontalLine(Canvas& c, int x, int y, int width, Color color) {
  c.fillRect(Rect{x, y, x + width, y + 1}, color);
}

void drawStatusText(Canvas& c, int x, int y, int state, bool wide, std::string_view activeCodec,
                    int64_t activeBitrate) {
  const StatusLine line = statusLine(state, wide, activeCodec, activeBitrate);
  // The wide form has one line across the send panel; the narrow form has half the width and twice
  // the height, so word wrapping can use a second line in a receive panel.
  const Rect box = wide ? Rect::xywh(x, y, 640, 28) : Rect::xywh(x, y, 405, 56);
  c.drawText(line.text, box, FontName::label, line.color, kTextWordBreak);
}

void drawCredit(Canvas& c, Color color, std::string_view contactPhone) {
  std::string contact = " - contato: ";
  contact += contactPhone;
  // The pairs hold views, not copies, so contact has to stay alive and unchanged until the last
  // part is drawn.
  const std::array<std::pair<std::string_view, FontName>, 3> parts{{
      {"Desenvolvido por ", FontName::small},
      {"Sonvale Serviços", FontName::smallBold},
      {contact, FontName::small},
  }};
  // The parts use different fonts and are drawn one by one, so all must be measured before the
  // first can be placed. With a total of 400 in the 1000-pixel frame, the line starts at 300.
  std::array<int, 3> widths{};
  int total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    widths[i] = c.measureText(parts[i].first, parts[i].second).width();
    total += widths[i];
  }
  // Centred on the frame's outer width, so the line sits at the same place
  // whatever the client width is.
  int x = (kMainWindowFrame.width() - total) / 2;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The box is one pixel wider than the measured text, but x advances by the measured width
    // alone, so the parts still join without a gap.
    c.drawText(parts[i].first, Rect::xywh(x, kMainClientHeight - 30, widths[i] + 1, 27), parts[i].second, color,
               kLabelFlags);
    x += widths[i];
  }
}

void paint(Canvas& c, const MainWindowView& v) {
  // Only this background fill follows paintRect; the rest is issued on each call at its fixed
  // position, whatever part needs repainting.
  c.fillRect(v.paintRect, kBackgroundColor);

  bool logoDrawn = false;
  // The icon is the fallback both when there is no logo and when drawImage reports that it could
  // not draw it.
  if (v.logo != nullptr && !v.logo->empty()) logoDrawn = c.drawImage(*v.logo, Rect::xywh(31, 18, 68, 68));
  if (!logoDrawn && v.icon != nullptr && !v.icon->empty()) c.drawIcon(*v.icon, Rect::xywh(31, 22, 62, 62));

  c.drawText("SONVALE", Rect::xywh(107, 23, 241, 34), FontName::brand, kWhiteTextColor, kLabelFlags);
  c.drawText("SERVIÇOS", Rect::xywh(109, 57, 245, 22), FontName::small, kHintColor, kLabelFlags);
  drawVerticalLine(c, 373, 27, 80, kSeparatorColor);
  c.drawText("DI Vadir", Rect::xywh(406, 27, 157, 40), FontName::title, kWhiteTextColor, kLabelFlags);
  c.drawText("Sonvale", Rect::xywh(562, 27, 257, 40), FontName::title, kLabelColor, kLabelFlags);
  drawHorizontalLine(c, 39, 102, 923, kHeaderRuleColor);

  // Panels go down before the labels, frames and status lines, which lie inside them and would
  // otherwise be covered.
  drawPanel(c, devicesPanel(), kDevicesBorder);
  for (const core::LinkId link : core::kAllLinks) drawPanel(c, linkPanel(link).panel, kLinkPanelBorder);

  for (const core::LinkId link : core::kAllLinks) {
    const LinkPanel& p = linkPanel(link);
    c.drawText(p.deviceLabel, p.deviceLabelRect, FontName::label, kLabelColor, kLabelFlags);
    drawFieldFrame(c, deviceFrame(linkControls(link).deviceList));
  }

  for (const core::LinkId link : core::kAllLinks) {
    const LinkPanel& p = linkPanel(link);
    c.drawText(p.title, p.titleRect, FontName::section, kLabelColor, kLabelFlags);
    if (core::isReceiveLink(link)) {
      // recvState is indexed by receiveIndex, not by linkIndex as the panels are, so the send link
      // must not reach this branch.
      drawStatusText(c, p.status.x, p.status.y, v.recvState[core::receiveIndex(link)], false);
    } else {
      drawStatusText(c, p.status.x, p.status.y, v.sendState, true, v.activeCodec, v.activeBitrate);
    }
  }

  // The footer keeps to the window's bottom edge.
  drawHorizontalLine(c, 60, kMainClientHeight - 17, 220, kFooterRuleColor);
  drawHorizontalLine(c, 721, kMainClientHeight - 17, 218, kFooterRuleColor);
  drawCredit(c, kHintColor, v.contactPhone);
}

bool isStopButton(int id) {
  return std::ranges::any_of(kLinkControls, [id](const LinkControlIDs& link) { return link.stop == id; });
}

// Disabled wins over every other state, so a disabled stop button looks like a disabled connect
// button. Pressing changes just the top colour of the gradient; identifiers that are not stop
// buttons get the connect palette.
ButtonColors buttonColors(int id, uint32_t itemState) {
  if (itemState & kItemDisabled) return kDisabledPalette;
  ButtonColors colors = isStopButton(id) ? kStopPalette : kConnectPalette;
  if (itemState & kItemSelected) colors.gradientTop = kPressedTop;
  return colors;
}

// Walks 32 points around the centre, 11.25 degrees apart. In each group of four, points 1 and 2
// lie at radius 14 and points 0 and 3 at radius 10, which makes eight teeth. The hub is painted
// last, over the polygon.
void drawGear(Canvas& c, const Rect& r, Color color) {
  const double cx = (r.left + r.right) * 0.5;
  const double cy = (r.top + r.bottom) * 0.5;
  std::array<Point, 32> pts;
  for (int i = 0; i < 32; ++i) {
    const double radius = (i % 4 == 1 || i % 4 == 2) ? 14.0 : 10.0;
    const double a = 2.0 * i * std::numbers::pi * 0.03125;
    pts[i] = Point{static_cast<int>(cx + radius * std::cos(a)), static_cast<int>(cy + radius * std::sin(a))};
  }
  c.fillPolygon(pts, color);
  const int icx = static_cast<int>(cx);
  const int icy = static_cast<int>(cy);
  c.fillEllipse(Rect{icx - 5, icy - 5, icx + 5, icy + 5}, kGearHubColor);
}

void drawButton(Canvas& c, int id, uint32_t itemState, const Rect& r) {
  // The full rectangle is filled first because the rounded shapes above it leave the corners
  // uncovered.
  c.fillRect(r, kButtonBackdropColor);
  const ButtonColors colors = buttonColors(id, itemState);
  c.drawRoundedOutline(Rect{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, colors.outer, 2, 13);
  const Rect body{r.left + 3, r.top + 3, r.right - 3, r.bottom - 3};
  c.fillGradient(body, colors.gradientTop, colors.gradientBottom, 11);
  c.drawRoundedOutline(body, colors.inner, 1, 11);

  const auto caption = [&](const char* text, FontName font) {
    c.drawText(text, r, font, colors.caption, kCenteredFlags);
  };
  // Buttons listed here draw their caption or gear and return; any other identifier falls through
  // to the symbol-and-text layout of the connect and stop buttons.
  switch (id) {
    case kTrayButtonID: return caption("Add à barra de tarefas", FontName::small);
    case kHelpButtonID: return caption("Ajuda das opções", FontName::small);
    case kUpdatesButtonID: return caption("Atualizações", FontName::small);
    case kSaveButtonID: return caption("Salvar", FontName::label);
    case kCancelButtonID: return caption("Cancelar", FontName::label);
    case kSettingsButtonID: return drawGear(c, r, colors.caption);
    default: break;
  }

  const bool stop = isStopButton(id);
  // tw is the fixed width set aside for the caption, and 26 the symbol with its gap. On a
  // 186-pixel connect button gx is (186 - 122 - 26) / 2 = 19, the text starts at 45 and its box
  // ends at 167, leaving 19 on the right too. A changed caption needs a matching tw.
  const int tw = stop ? 64 : 122;
  const int w = r.width();
  const int h = r.height();
  const int gx = r.left + (w - tw - 26) / 2;
  const int cy = r.top + h / 2;
  if (stop) {
    c.fillRect(Rect{gx + 1, cy - 6, gx + 13, cy + 6}, colors.caption);
  } else {
    const std::array<Point, 3> triangle{{{gx, cy - 8}, {gx, cy + 8}, {gx + 15, cy}}};
    c.fillPolygon(triangle, colors.caption);
  }
  c.drawText(stop ? "Parar" : "Conectar IP", Rect::xywh(gx + 26, r.top, tw, h), FontName::button, colors.caption,
             kLabelFlags);
}

void drawComboItem(Canvas& c, const Rect& r, bool selected, int index, std::string_view text) {
  c.fillRect(r, selected ? kComboSelectedBack : kComboBack);
  // A negative index means that nothing is selected: the placeholder is shown and text is ignored.
  const std::string_view shown = index < 0 ? std::string_view(kNoSelectionText) : text;
  c.drawText(shown, Rect::xywh(r.left + 4, r.top, r.width() - 8, r.height()), FontName::label,
             selected ? kComboSelectedText : kFieldTextColor, kTextEndEllipsis | kLabelFlags);
}

namespace {

// A child window: drawn off-screen at its own size, then copied in one step.
template <class Draw>
void drawChild(BitmapCanvas& target, const Rect& where, Draw&& draw) {
  // The callback draws with its origin at (0, 0), and where only sets the size and the place of
  // the copy. If the bitmap cannot be made, the child is skipped and the window beneath stays
  // visible.
  auto child = makeBitmapCanvas(where.width(), where.height());
  if (!child) return;
  draw(*child);
  target.copyFrom(*child, where.left, where.top);
}

void drawListField(BitmapCanvas& target, const Rect& where, const std::string& text) {
  // The selection field of a closed owner-drawn list, without the drop
  // arrow the system draws beside it.
  drawChild(target, where, [&](Canvas& c) {
    // Empty text is turned into index -1, so the field shows the placeholder; index 0 merely means
    // that there is a selection.
    drawComboItem(c, Rect{0, 0, where.width(), where.height()}, false, text.empty() ? -1 : 0, text);
  });
}

void drawButtonChild(BitmapCanvas& target, int id, bool enabled, const Rect& where) {
  drawChild(target, where, [&](Canvas& c) {
    // Only the disabled state is passed on, so a scene never shows a pressed button.
    drawButton(c, id, enabled ? 0u : kItemDisabled, Rect{0, 0, where.width(), where.height()});
  });
}

void drawMeterChild(BitmapCanvas& target, const Rect& where, const MeterValues& m, bool send) {
  drawChild(target, where, [&](Canvas& c) {
    c.fillRect(Rect{0, 0, where.width(), where.height()}, kButtonBackdropColor);
    drawVUMeter(c, 0, 0, where.width(), where.height(), m.rms, m.peak, m.state, send);
  });
}

}  // namespace

// Paints the window first and the children over it, as they would appear on screen. The hidden ID
// fields are left out.
void paintMainWindowScene(BitmapCanvas& target, const MainWindowScene& s) {
  // The view is copied because its paintRect is replaced by the whole target, and the caller's
  // scene is const.
  MainWindowView view = s.view;
  view.paintRect = Rect{0, 0, target.width(), target.height()};
  paint(target, view);

  // The lists' selection fields sit inside their frames, 30 pixels high.
  for (const core::LinkId link : core::kAllLinks) {
    drawListField(target, deviceField(linkControls(link).deviceList), s.deviceText[core::linkIndex(link)]);
  }

  for (const core::LinkId link : core::kAllLinks) {
    const LinkControlIDs& ids = linkControls(link);
    drawButtonChild(target, ids.connect, s.enables[link].connect, controlRect(ids.connect));
    drawButtonChild(target, ids.stop, s.enables[link].stop, controlRect(ids.stop));
  }
  // These two belong to no link and have no entry in enables, so they are drawn enabled.
  for (const int id : {kTrayButtonID, kSettingsButtonID}) drawButtonChild(target, id, true, controlRect(id));

  for (const core::LinkId link : core::kAllLinks) {
    drawMeterChild(target, controlRect(linkControls(link).meter), s.meters[core::linkIndex(link)],
                   link == core::LinkId::send);
  }

  drawChild(target, controlRect(kLcdID), [&](Canvas& c) { paintLCD(c, s.lcd); });
}

}  // namespace ui
