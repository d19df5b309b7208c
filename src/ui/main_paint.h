// Painting of the main window and of the owner-drawn buttons and list items
// (which the settings window uses too). Every function takes what it shows
// as plain values and draws on a Canvas, so the same code paints through GDI
// in the Windows program and through Cairo on Linux and in the render tool.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/canvas.h"
#include "ui/controls.h"
#include "ui/lcd_model.h"
#include "ui/view_logic.h"

namespace ui {

// ---- shared colours --------------------------------------------------------

inline constexpr Color kBackgroundColor{0x190D04};      // main window, settings window, LCD class
inline constexpr Color kButtonBackdropColor{0x281704};  // behind every owner-drawn button; meters
inline constexpr Color kFieldColor{0x301D0A};           // edit, list and check-box backgrounds
inline constexpr Color kLabelColor{0xF9DC20};
inline constexpr Color kHintColor{0xCDBA9C};
inline constexpr Color kWhiteTextColor{0xFFF7EF};
inline constexpr Color kFieldTextColor{0xFFF7E8};

// ---- composed primitives ---------------------------------------------------

void drawPanel(Canvas& c, const Rect& r, Color border);
void drawFieldFrame(Canvas& c, const Rect& r);
void drawVerticalLine(Canvas& c, int x, int top, int bottom, Color color);
void drawHorizontalLine(Canvas& c, int x, int y, int width, Color color);

// One link's status line at (x, y): the send link is `wide` (640 x 28, one
// line), the receive links get 405 x 56 so a long text wraps to a second line.
void drawStatusText(Canvas& c, int x, int y, int state, bool wide, std::string_view activeCodec = {},
                    int64_t activeBitrate = 0);

// "Desenvolvido por Sonvale Serviços - contato: <phone>", centred on x = 500
// (half the window's outer width) at y = 721, 30 pixels above the client
// area's bottom.
void drawCredit(Canvas& c, Color color, std::string_view contactPhone);

// ---- the main window ---------------------------------------------------------

// What paint shows.
struct MainWindowView {
  Rect paintRect{0, 0, 1000, 790};  // the invalid area, filled with the background
  const Image* logo = nullptr;      // the HD logo; null or empty when absent
  const Image* icon = nullptr;      // the 64-pixel window icon, drawn when the logo is absent
  int sendState = 0;
  std::string activeCodec;          // active send codec and bit rate (send state 2)
  int64_t activeBitrate = 0;
  std::array<int, core::kReceiveLinkCount> recvState{};  // by receiveIndex
  std::string contactPhone;
};

// The main window's painting: background, header, panels, labels, status
// texts, footer rules and credit. The child windows draw themselves.
void paint(Canvas& c, const MainWindowView& view);

// ---- owner-drawn buttons ---------------------------------------------------

// A button's state as drawButton takes it; each shell reads it from its
// toolkit's (the owner-draw item state, the widget's state flags).
inline constexpr uint32_t kItemSelected = 1u << 0;  // pressed
inline constexpr uint32_t kItemDisabled = 1u << 1;

struct ButtonColors {
  Color outer;
  Color gradientTop;
  Color gradientBottom;
  Color inner;
  Color caption;

  bool operator==(const ButtonColors&) const = default;
};

// Stop buttons (1004, 1008, 1023) have their own palette; every other button
// uses the connect palette. Disabled wins over pressed.
bool isStopButton(int id);
ButtonColors buttonColors(int id, uint32_t itemState);

inline constexpr Color kGearHubColor{0x60410E};

// One owner-drawn button in `r` (the item rectangle): backdrop, outlines,
// gradient body, then its caption, glyph and word, or the gear.
void drawButton(Canvas& c, int id, uint32_t itemState, const Rect& r);

// The settings button's gear: eight flat-topped teeth and a hub.
void drawGear(Canvas& c, const Rect& r, Color color);

// ---- owner-drawn list items -----------------------------------------------

inline constexpr const char* kNoSelectionText = "Selecione...";

// One list item or the selection field. `index` is the item to show (the
// list's current selection for the selection field; negative when there is
// none) and `text` that item's text.
void drawComboItem(Canvas& c, const Rect& r, bool selected, int index, std::string_view text);

// ---- a whole window as the operator sees it ----------------------------------

// Approximately the client area of the 1000 x 790 frame.
inline constexpr int kMainClientWidth = clientWidth(kMainWindowFrame);    // 984
inline constexpr int kMainClientHeight = clientHeight(kMainWindowFrame);  // 751

// The main window with its owner-drawn children (buttons, list fields, meters,
// LCD panel) each drawn off-screen at its size and copied to its place, as
// the windows do. For looking at the window without a desktop.
struct MainWindowScene {
  MainWindowView view;
  LinkButtonEnables enables = [] {
    LinkButtonEnables stopped;
    for (LinkButtons& link : stopped.links) link.connect = true;
    return stopped;
  }();
  // By linkIndex: the selection text of each link's device list ("" =
  // nothing selected) and each meter's rms, peak and state.
  std::array<std::string, core::kLinkCount> deviceText;
  std::array<MeterValues, core::kLinkCount> meters{};
  LcdView lcd;
};
void paintMainWindowScene(BitmapCanvas& target, const MainWindowScene& scene);

}  // namespace ui
