// The controls of the two windows as every toolkit builds them: identifier,
// kind, rectangle, text and font, in creation order. The Win32 shell and a
// desktop shell on Linux make the same controls from these tables, so the
// identifiers, geometry and texts cannot drift apart between them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/link_id.h"
#include "ui/canvas.h"

namespace ui {

// ---- main window -----------------------------------------------------------

inline constexpr int kInputListID = 1001;
inline constexpr int kSendIDFieldID = 1002;
inline constexpr int kSendConnectID = 1003;
inline constexpr int kSendStopID = 1004;
inline constexpr int kOutput1ListID = 1005;
inline constexpr int kRecv1IDFieldID = 1006;
inline constexpr int kRecv1ConnectID = 1007;
inline constexpr int kRecv1StopID = 1008;
inline constexpr int kSendMeterID = 1009;
inline constexpr int kRecv1MeterID = 1010;
inline constexpr int kOutput2ListID = 1020;
inline constexpr int kRecv2IDFieldID = 1021;
inline constexpr int kRecv2ConnectID = 1022;
inline constexpr int kRecv2StopID = 1023;
inline constexpr int kRecv2MeterID = 1024;
inline constexpr int kTrayButtonID = 1090;
inline constexpr int kSettingsButtonID = 1091;
inline constexpr int kLcdID = 1092;

// Each link's controls in the main window, by linkIndex: its device list
// (the send link's input list, a receive link's output list), hidden ID
// field, connect and stop buttons and level meter.
struct LinkControlIDs {
  int deviceList;
  int idField;
  int connect;
  int stop;
  int meter;
};
inline constexpr std::array<LinkControlIDs, core::kLinkCount> kLinkControls{{
    {kInputListID, kSendIDFieldID, kSendConnectID, kSendStopID, kSendMeterID},
    {kOutput1ListID, kRecv1IDFieldID, kRecv1ConnectID, kRecv1StopID, kRecv1MeterID},
    {kOutput2ListID, kRecv2IDFieldID, kRecv2ConnectID, kRecv2StopID, kRecv2MeterID},
}};
constexpr const LinkControlIDs& linkControls(core::LinkId link) { return kLinkControls[core::linkIndex(link)]; }

// The link whose level meter has this identifier; the send link for any
// other identifier (only meters are asked about).
constexpr core::LinkId meterLink(int meterID) {
  for (const core::LinkId link : core::kAllLinks) {
    if (linkControls(link).meter == meterID) return link;
  }
  return core::LinkId::send;
}
constexpr bool isMeter(int id) {
  for (const core::LinkId link : core::kAllLinks) {
    if (linkControls(link).meter == id) return true;
  }
  return false;
}

// What the main window paints for each link around its controls: its panel,
// its section title, where its status line starts, and the label above its
// device list (in the devices panel).
struct LinkPanel {
  Rect panel;
  const char* title;  // "ENVIO", "RECEPÇÃO 1", ...
  Rect titleRect;
  Point status;
  const char* deviceLabel;  // "Entrada de áudio", "Saída recepção 1", ...
  Rect deviceLabelRect;
};
const LinkPanel& linkPanel(core::LinkId link);
// The panel behind every link's device list.
Rect devicesPanel();

// ---- settings window -------------------------------------------------------

inline constexpr int kSaveButtonID = 1100;
inline constexpr int kCancelButtonID = 1101;
inline constexpr int kSettingsSendIDID = 1110;
inline constexpr int kSettingsRecv1IDID = 1111;
inline constexpr int kSettingsRecv2IDID = 1112;
inline constexpr int kBitrateListID = 1113;
inline constexpr int kCodecListID = 1114;
inline constexpr int kLatencyFieldID = 1115;
inline constexpr int kStartWindowsBoxID = 1116;
// Its label: the log-on entry is Windows' Run key there, the desktop
// session's autostart entry elsewhere.
#ifdef _WIN32
inline constexpr const char* kStartWithSystemText = "Iniciar com o Windows";
#else
inline constexpr const char* kStartWithSystemText = "Iniciar com o sistema";
#endif
inline constexpr int kConnectAllBoxID = 1117;
inline constexpr int kAutoSendBoxID = 1118;
inline constexpr int kAutoRecv1BoxID = 1119;
inline constexpr int kAutoRecv2BoxID = 1120;
inline constexpr int kHelpButtonID = 1121;
inline constexpr int kUpdatesButtonID = 1122;

// Each link's stream ID field and connect-at-start box in the settings
// window, by linkIndex.
inline constexpr std::array<int, core::kLinkCount> kSettingsIDFields{kSettingsSendIDID, kSettingsRecv1IDID,
                                                                    kSettingsRecv2IDID};
inline constexpr std::array<int, core::kLinkCount> kAutoStartBoxes{kAutoSendBoxID, kAutoRecv1BoxID, kAutoRecv2BoxID};

enum class ControlKind {
  list,       // owner-drawn drop-down list; the height includes the open list
  edit,       // one-line edit field
  numberEdit, // edit field that takes digits only
  button,     // owner-drawn push button
  checkBox,   // automatic check box
  meter,      // level meter window
  lcd,        // LCD status panel
};

// Which of the program's fonts a control gets; `none` leaves the toolkit's.
enum class ControlFont { none, label, small, button };

struct ControlSpec {
  int id;
  ControlKind kind;
  Rect rect;         // client pixels, x/y/width/height made into a Rect
  const char* text;  // window text (owner-drawn buttons draw their own caption)
  ControlFont font;
  bool hidden = false;
  // The window paints this label above the control, in its column (null:
  // none), and a frame around it when `framed`.
  const char* label = nullptr;
  bool framed = false;
  // The config.ini key the control shows and saves by itself, with no rule
  // of the window's own (core::configKeys: a check box for a flag, an edit
  // field for a number or a text); null for the others.
  const char* setting = nullptr;
};

// The main window's children in creation order. The three ID fields are the
// working copy of the stream IDs and stay hidden; the operator edits them in
// the settings window.
std::span<const ControlSpec> mainWindowControls();

// The settings window's children in creation order.
std::span<const ControlSpec> settingsWindowControls();

// The control with this identifier in a table, or null.
const ControlSpec* findControl(std::span<const ControlSpec> table, int id);
// The rectangle of a control of the main window or the settings window
// (an empty one for an identifier neither has).
Rect controlRect(int id);

// Window geometry: outer sizes and screen positions.
inline constexpr Rect kMainWindowFrame = Rect::xywh(90, 45, 1000, 790);
inline constexpr Rect kSettingsWindowFrame = Rect::xywh(190, 30, 560, 680);
// What a Windows frame leaves inside, its borders and title bar taken off:
// the client area the windows are drawn for (the GTK windows are made this
// size).
constexpr int clientWidth(const Rect& frame) { return frame.width() - 16; }
constexpr int clientHeight(const Rect& frame) { return frame.height() - 39; }
inline constexpr const char* kMainWindowTitle = "DI Vadir Sonvale";
inline constexpr const char* kSettingsWindowTitle = "Configurações - Sonvale";

// The open lists' widths and how many items they show.
inline constexpr int kListVisibleItems = 11;
inline constexpr int kListItemHeight = 30;
int droppedWidth(int listID);  // 0: the list's own width

// Where a closed list shows its selection, one item high: the main window's
// lists two pixels below their top, the settings window's at it.
constexpr Rect listFieldRect(const Rect& list, int down) {
  return Rect::xywh(list.left, list.top + down, list.width(), kListItemHeight);
}

// Whether a list reacts to the wheel only while open (the input list and the
// receive 1 output list); the receive 2 output list keeps the toolkit's behaviour.
// (Kept as it was: changing which lists have it would change what the
// operator's wheel does.)
constexpr bool hasWheelRule(int listID) { return listID == kInputListID || listID == kOutput1ListID; }

}  // namespace ui
