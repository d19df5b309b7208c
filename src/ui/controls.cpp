/*
 * Holds the fixed layout of both windows as constant tables and answers lookups in them. A shell
 * walks mainWindowControls or settingsWindowControls to create the children, while painting code
 * asks controlRect and linkPanel for the same numbers, so a control and the frame painted around
 * it move together when a row is edited. Nothing here changes at run time, so no order of calls
 * matters, and the spans and references handed out stay valid for the whole program.
 */
#include "ui/controls.h"

#include <iterator>

#include "ui/lcd_panel.h"

namespace ui {

namespace {

// Row order is creation order. A list's height covers its open part: the input list runs from 318
// to 696, yet closed it shows one 30-pixel item from 320, framed from 314 to 356, inside the
// devices panel (273 to 377). The send ID field lies over the device lists, which works because
// its last value, hidden, is true.
constexpr ControlSpec kMainControls[] = {
    {kInputListID, ControlKind::list, Rect::xywh(64, 318, 406, 378), "", ControlFont::label},
    {kOutput1ListID, ControlKind::list, Rect::xywh(530, 318, 196, 378), "", ControlFont::label},
    {kOutput2ListID, ControlKind::list, Rect::xywh(748, 318, 188, 378), "", ControlFont::label},
    {kSendIDFieldID, ControlKind::edit, Rect::xywh(70, 313, 860, 33), "", ControlFont::label, true},
    {kSendConnectID, ControlKind::button, Rect::xywh(61, 460, 412, 50), "Conectar IP", ControlFont::button},
    {kSendStopID, ControlKind::button, Rect::xywh(527, 460, 412, 50), "Parar", ControlFont::button},
    {kRecv1IDFieldID, ControlKind::edit, Rect::xywh(70, 551, 382, 33), "", ControlFont::label, true},
    {kRecv1ConnectID, ControlKind::button, Rect::xywh(61, 650, 186, 50), "Conectar IP", ControlFont::button},
    {kRecv1StopID, ControlKind::button, Rect::xywh(270, 650, 196, 50), "Parar", ControlFont::button},
    {kTrayButtonID, ControlKind::button, Rect::xywh(797, 31, 154, 31), "Add à barra de tarefas", ControlFont::small},
    {kSendMeterID, ControlKind::meter, Rect::xywh(61, 438, 878, 15), "", ControlFont::none},
    {kRecv1MeterID, ControlKind::meter, Rect::xywh(61, 629, 405, 15), "", ControlFont::none},
    {kRecv2IDFieldID, ControlKind::edit, Rect::xywh(542, 551, 382, 33), "", ControlFont::label, true},
    {kRecv2ConnectID, ControlKind::button, Rect::xywh(533, 650, 186, 50), "Conectar IP", ControlFont::button},
    {kRecv2StopID, ControlKind::button, Rect::xywh(742, 650, 196, 50), "Parar", ControlFont::button},
    {kRecv2MeterID, ControlKind::meter, Rect::xywh(533, 629, 405, 15), "", ControlFont::none},
    {kLcdID, ControlKind::lcd, Rect::xywh(61, 116, kLcdWidth, kLcdHeight), "", ControlFont::none},
    {kSettingsButtonID, ControlKind::button, Rect::xywh(737, 27, 48, 42), "Configurações", ControlFont::none},
};

// By linkIndex.
constexpr LinkPanel kLinkPanels[] = {
    {Rect{38, 389, 962, 522}, "ENVIO", Rect::xywh(61, 397, 104, 35), Point{290, 400}, "Entrada de áudio",
     Rect::xywh(61, 285, 370, 27)},
    {Rect{38, 536, 490, 712}, "RECEPÇÃO 1", Rect::xywh(61, 543, 205, 35), Point{61, 578}, "Saída recepção 1",
     Rect::xywh(527, 285, 200, 27)},
    {Rect{510, 536, 962, 712}, "RECEPÇÃO 2", Rect::xywh(533, 543, 205, 35), Point{533, 578}, "Saída recepção 2",
     Rect::xywh(748, 285, 195, 27)},
};
// The array takes its size from its rows, so without this check a new link lacking a row would
// still compile and linkPanel would read past the end.
static_assert(std::size(kLinkPanels) == core::kLinkCount);

// After the font come hidden, label and framed, by position, so false is written out to reach the
// label. The codec list (242 to 372) overlaps the quality list at 310 because its height includes
// the open part; closed, it ends at 272.
constexpr ControlSpec kSettingsControls[] = {
    {kUpdatesButtonID, ControlKind::button, Rect::xywh(205, 8, 125, 32), "Atualizações", ControlFont::label},
    {kHelpButtonID, ControlKind::button, Rect::xywh(340, 8, 175, 32), "Ajuda das opções", ControlFont::label},
    {kSettingsSendIDID, ControlKind::edit, Rect::xywh(30, 50, 485, 34), "", ControlFont::label, false,
     "Stream ID de envio", true},
    {kSettingsRecv1IDID, ControlKind::edit, Rect::xywh(30, 112, 485, 34), "", ControlFont::label, false,
     "Stream ID da recepção 1", true},
    {kSettingsRecv2IDID, ControlKind::edit, Rect::xywh(30, 174, 485, 34), "", ControlFont::label, false,
     "Stream ID da recepção 2", true},
    {kCodecListID, ControlKind::list, Rect::xywh(30, 242, 485, 130), "", ControlFont::label, false,
     "Codec de áudio no envio"},
    {kBitrateListID, ControlKind::list, Rect::xywh(30, 310, 485, 230), "", ControlFont::label, false,
     "Qualidade de áudio no envio"},
    {kLatencyFieldID, ControlKind::numberEdit, Rect::xywh(30, 378, 485, 34), "", ControlFont::label, false,
     "Latência (ms): de 1 a 10000"},
    {kStartWindowsBoxID, ControlKind::checkBox, Rect::xywh(30, 428, 485, 30), kStartWithSystemText,
     ControlFont::label},
    {kConnectAllBoxID, ControlKind::checkBox, Rect::xywh(30, 466, 485, 30), "Conectar todos os links ao iniciar",
     ControlFont::label},
    {kAutoSendBoxID, ControlKind::checkBox, Rect::xywh(30, 502, 160, 30), "Envio", ControlFont::label},
    {kAutoRecv1BoxID, ControlKind::checkBox, Rect::xywh(193, 502, 160, 30), "Recepção 1", ControlFont::label},
    {kAutoRecv2BoxID, ControlKind::checkBox, Rect::xywh(356, 502, 160, 30), "Recepção 2", ControlFont::label},
    {kSaveButtonID, ControlKind::button, Rect::xywh(30, 590, 230, 44), "Salvar", ControlFont::label},
    {kCancelButtonID, ControlKind::button, Rect::xywh(285, 590, 230, 44), "Cancelar", ControlFont::label},
};

}  // namespace

std::span<const ControlSpec> mainWindowControls() { return kMainControls; }
const LinkPanel& linkPanel(core::LinkId link) { return kLinkPanels[core::linkIndex(link)]; }
Rect devicesPanel() { return Rect{38, 273, 962, 377}; }
std::span<const ControlSpec> settingsWindowControls() { return kSettingsControls; }

// A linear scan that gives the first match, so an identifier must appear once per table. The
// pointer leads into the caller's table and is good only as long as that is.
const ControlSpec* findControl(std::span<const ControlSpec> table, int id) {
  for (const ControlSpec& c : table) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Searching the main table first is unambiguous while the windows keep separate identifiers (1001
// to 1092 and 1100 to 1122).
Rect controlRect(int id) {
  const ControlSpec* c = findControl(kMainControls, id);
  if (c == nullptr) c = findControl(kSettingsControls, id);
  return c != nullptr ? c->rect : Rect{};
}

// The device lists open wider than they stand: the input list is 406 wide and opens at 470, the
// output lists are 196 and 188 and open at 430.
int droppedWidth(int listID) {
  switch (listID) {
    case kInputListID: return 470;
    case kOutput1ListID:
    case kOutput2ListID: return 430;
    default: return 0;
  }
}

}  // namespace ui
