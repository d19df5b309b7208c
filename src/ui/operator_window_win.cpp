// The Win32 shell of the operator window: the main window with its children,
// the level meters, the LCD panel, the settings window, the notification-area
// icon and the message loop. Each window procedure turns its messages into
// calls of ui::MainWindowLogic and draws with the shared painting code on the
// GDI canvas; WindowShell's methods are the Win32 calls the logic asks for.
//
// Drawing resources are made once: the three brushes and seven fonts at
// start (initGDI), the LCD font with its panel, the logo with GDI+ kept
// running; they are released once, after the message loop.
#include "ui/operator_window.h"

#include <windows.h>
#include <shellapi.h>
#include <uxtheme.h>

#include <cwchar>
#include <map>
#include <optional>
#include <string>

#include "base/text.h"
#include "ui/canvas_win.h"
#include "ui/controls.h"
#include "ui/lcd_panel.h"
#include "ui/main_window.h"
#include "ui/settings_paint.h"
#include "ui/tray.h"
#include "ui/vu_meter.h"

namespace ui {

namespace {

constexpr UINT_PTR kTimerID = 1;
// 1000 / 40 gives 25 ticks a second. WM_TIMER is a low-priority message and missed ticks are
// merged into one, so a tick shows that time has passed but does not measure how much.
constexpr UINT kTimerPeriodMS = 40;
constexpr wchar_t kMainClass[] = L"SonvaleDIVadirV6FFmpeg";
constexpr wchar_t kMeterClass[] = L"SonvaleLevelMeterV82";
constexpr wchar_t kLcdClass[] = L"SonvaleLCD";
constexpr wchar_t kSettingsClass[] = L"SonvaleSettings";

// Neither frame style contains WS_VISIBLE, so both windows are created hidden and appear only
// through ShowWindow, once their controls are in place.
constexpr DWORD kMainStyle = 0x02CA0000;      // clip children, caption, system menu, minimise box
constexpr DWORD kSettingsStyle = 0x02C80000;  // clip children, caption, system menu
constexpr DWORD kChildVisible = 0x50000000;   // WS_CHILD | WS_VISIBLE
constexpr DWORD kTabStop = 0x50010000;        // ... | WS_TABSTOP

// The main window's own messages: what the poster posts, and the
// notification-area icon's callback with the icon's identifier.
constexpr UINT kMsgRefresh = WM_APP + 0x01;
constexpr UINT kMsgInputsScanned = WM_APP + 0x02;
constexpr UINT kMsgOutputsScanned = WM_APP + 0x03;
constexpr UINT kMsgTray = WM_APP + 0x50;
constexpr UINT kMsgUpdateNotice = WM_APP + 0x60;
constexpr UINT kTrayIconID = 1;

constexpr UINT kSetMinVisible = 0x1701;  // CB_SETMINVISIBLE
constexpr UINT kSetDroppedWidth = 0x160;  // CB_SETDROPPEDWIDTH

// trayNotify passes sizeof nid as cbSize, and the shell reads the structure according to that
// size. 976 bytes is the full structure in a 64-bit build, so a build with another layout stops
// here instead of failing when the icon is added.
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the shell expects the Vista layout of NOTIFYICONDATAW");

using base::narrow;

// A text with a zero character shows as none at all (wstr).
std::wstring wide(std::string_view text) { return base::wideZ(text).value_or(std::wstring()); }

// RECT and Rect both exclude the right and bottom edges, so the numbers carry over unchanged.
Rect rectOf(const RECT& r) { return Rect{r.left, r.top, r.right, r.bottom}; }

// ---- Win32's numbers as the logic's terms ---------------------------------------------

UINT messageNumber(WindowMessage message) {
  switch (message) {
    case WindowMessage::refresh: return kMsgRefresh;
    case WindowMessage::inputsScanned: return kMsgInputsScanned;
    case WindowMessage::outputsScanned: return kMsgOutputsScanned;
    case WindowMessage::updateNotice: return kMsgUpdateNotice;
    // As the caption's close box: the window procedure saves and stops.
    case WindowMessage::close: return WM_CLOSE;
  }
  // Reached only by a value outside the enumeration. 0 is WM_NULL, which the window procedure
  // passes on and Windows ignores.
  return 0;
}

// WM_COMMAND's notification code.
Notification notificationOf(WPARAM wParam) {
  // BN_CLICKED is 0, so a command that carries no notification code, such as the one dialog
  // navigation sends for Enter or Escape, also counts as a click. An edit field's change notice,
  // for example, becomes other.
  switch (HIWORD(wParam)) {
    case BN_CLICKED: return Notification::clicked;
    case CBN_SELCHANGE: return Notification::selectionChanged;
    default: return Notification::other;
  }
}

// WM_COMMAND's identifier; dialog navigation's IDOK and IDCANCEL are Enter
// and Escape.
int commandID(WPARAM wParam) {
  // Only the settings window uses this mapping, because only its messages go through
  // IsDialogMessageW in the message loop. The main window hands its identifiers to the logic as
  // they are.
  switch (LOWORD(wParam)) {
    case IDOK: return kDialogOK;
    case IDCANCEL: return kDialogCancel;
    default: return LOWORD(wParam);
  }
}

// The icon's callback: a left or right button released over it.
TrayEvent trayEventOf(LPARAM lParam) {
  // The icon is added without asking for a newer notification version, so lParam is the plain
  // mouse message and can be compared whole. Under version 4 the message would sit in the low
  // word, beside the icon's identifier.
  return lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP ? TrayEvent::buttonReleased : TrayEvent::other;
}

UINT boxStyleOf(update::BoxStyle style) {
  switch (style) {
    case update::BoxStyle::plain: return MB_OK;
    case update::BoxStyle::yesNoQuestion: return MB_YESNO | MB_ICONQUESTION;
  }
  return MB_OK;
}

// Everything but the three named buttons becomes ok, including the 0 that MessageBoxW returns when
// it could not show the box. A question that was never shown therefore does not come back as yes.
update::BoxAnswer boxAnswerOf(int pressed) {
  switch (pressed) {
    case IDYES: return update::BoxAnswer::yes;
    case IDNO: return update::BoxAnswer::no;
    case IDCANCEL: return update::BoxAnswer::cancel;
    default: return update::BoxAnswer::ok;
  }
}

// ---- the text and list functions ---------------------------------------------------

std::string getWindowText(HWND w) {
  // The length may be larger than the text really is, so it only sizes the buffer. The count
  // GetWindowTextW returns then decides how much of it is kept.
  const int n = GetWindowTextLengthW(w);
  if (n <= 0) return {};
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(w, buf.data(), n + 1);
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  if (const size_t zero = buf.find(L'\0'); zero != std::wstring::npos) buf.resize(zero);
  return narrow(buf);
}

// CB_ERR is -1, returned when nothing is selected. Every negative answer becomes -1, so callers
// have a single value to test for no selection.
int comboSelectedIndex(HWND list) {
  const auto r = static_cast<int32_t>(SendMessageW(list, CB_GETCURSEL, 0, 0));
  return r < 0 ? -1 : r;
}

// The count is clamped to 0..256. With 300 entries in the control, list() copies the first 256 and
// comboText answers an empty text for index 256 and above.
int comboCount(HWND list) {
  const auto r = static_cast<int32_t>(SendMessageW(list, CB_GETCOUNT, 0, 0));
  if (r < 0) return 0;
  return r > 256 ? 256 : r;
}

std::string comboText(HWND list, int index) {
  if (index < 0 || index >= comboCount(list)) return {};
  // The length is asked for first because CB_GETLBTEXT takes no buffer size and writes the whole
  // text with its terminator. An error (negative) or a text longer than 4096 characters gives an
  // empty string before anything is allocated.
  const auto len = static_cast<int32_t>(SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0));
  if (len < 0 || len > 4096) return {};
  std::wstring buf(static_cast<size_t>(len) + 1, L'\0');
  const auto got = static_cast<int32_t>(
      SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buf.data())));
  if (got < 0) return {};
  // Drops the terminator. For a five-character item the buffer holds 6, got is 5, and 5 characters
  // remain. A count that does not fit the buffer falls back to the length announced earlier.
  buf.resize(static_cast<size_t>(got) < buf.size() ? static_cast<size_t>(got) : static_cast<size_t>(len));
  return narrow(buf);
}

// ---- the process-wide window state (window thread only) ------------------------------

// The LCD panel's back buffer, kept from one paint to the next with the view
// it holds. The panel is invalidated at least once a second for its rates;
// with nothing moving the new view draws the same picture, and copying the
// kept one spares drawing every text and segment again.
struct LcdPicture {
  // dc and bitmap exist together or not at all once ready() has returned. previous is the bitmap
  // the DC was created with, which must go back in before ours can be deleted. shown is empty
  // until a view has been painted into the bitmap.
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previous = nullptr;
  std::optional<LcdView> shown;

  // Creates the buffer at the first paint and reuses it afterwards. False means the caller has to
  // draw straight onto the window; nothing is left half made, so the next paint tries again.
  bool ready(HDC like) {
    if (dc != nullptr) return true;
    dc = CreateCompatibleDC(like);
    // The bitmap is made like the window's DC, not like the new memory DC. A fresh memory DC holds
    // a 1 by 1 monochrome bitmap, and a bitmap compatible with that would have no colours.
    bitmap = dc != nullptr ? CreateCompatibleBitmap(like, kLcdWidth, kLcdHeight) : nullptr;
    if (bitmap == nullptr) {
      release();
      return false;
    }
    previous = SelectObject(dc, bitmap);
    return true;
  }

  // Copes with a partly made buffer and with being called twice. Clearing shown along with the
  // bitmap matters: otherwise a new, blank bitmap would be taken to hold the old picture already.
  void release() {
    if (dc != nullptr && previous != nullptr) SelectObject(dc, previous);
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (dc != nullptr) DeleteDC(dc);
    dc = nullptr;
    bitmap = nullptr;
    previous = nullptr;
    shown.reset();
  }
};

// One instance lives on the stack of runOperatorWindow, and g points to it for that time. The
// window procedures and the shell share it, since a window procedure has no parameter of its own
// to carry it. The logic is borrowed; the brushes and fonts are given back by cleanupGDI.
struct WindowState {
  HINSTANCE instance = nullptr;
  HWND main = nullptr;
  HWND settings = nullptr;
  HWND lcd = nullptr;
  HWND inputList = nullptr;
  HWND output1List = nullptr;
  WNDPROC inputListProc = nullptr;
  WNDPROC output1ListProc = nullptr;
  HICON windowIcon = nullptr;
  Image iconImage;  // the window icon's pixels, drawn when the logo is absent
  Image logo;
  UINT taskbarCreated = 0;
  HBRUSH background = nullptr;
  HBRUSH backdrop = nullptr;
  HBRUSH field = nullptr;
  GdiResources resources;
  LcdPicture lcdPicture;
  bool settingsClassRegistered = false;
  MainWindowLogic* logic = nullptr;
};

// Null before the window is set up and again after it is torn down. The procedures of the main
// window, the settings window, the meters and the panel test it before use, since Windows may call
// them at moments when there is no state or logic.
WindowState* g = nullptr;

// A null result means no font of its own: setFont then sends nothing and the control keeps its
// default font.
HFONT fontHandle(ControlFont font) {
  switch (font) {
    case ControlFont::label: return g->resources.font(FontName::label);
    case ControlFont::small: return g->resources.font(FontName::small);
    case ControlFont::button: return g->resources.font(FontName::button);
    case ControlFont::none: break;
  }
  return nullptr;
}

// ---- drawing resources -------------------------------------------------------------------

void initGDI(WindowState& s) {
  // These brushes are lent out for as long as the windows use them: painting fills with them, and
  // controlColors hands the field brush to Windows. They therefore stay alive until the message
  // loop is over.
  s.background = CreateSolidBrush(static_cast<COLORREF>(kBackgroundColor.ref));
  s.backdrop = CreateSolidBrush(static_cast<COLORREF>(kButtonBackdropColor.ref));
  s.field = CreateSolidBrush(static_cast<COLORREF>(kFieldColor.ref));
  for (FontName f : {FontName::title, FontName::label, FontName::small, FontName::smallBold, FontName::button,
                     FontName::section, FontName::brand}) {
    s.resources.createFont(f);
  }
}

// Has to name the same seven fonts as initGDI. The LCD font is not among them because lcdWndProc
// deletes it when the panel is destroyed.
void cleanupGDI(WindowState& s) {
  for (HBRUSH* b : {&s.background, &s.backdrop, &s.field}) {
    if (*b != nullptr) DeleteObject(*b);
    *b = nullptr;
  }
  for (FontName f : {FontName::title, FontName::label, FontName::small, FontName::smallBold, FontName::button,
                     FontName::section, FontName::brand}) {
    s.resources.deleteFont(f);
  }
}

void initLogoGraphic(WindowState& s, const std::filesystem::path& file) {
  std::error_code ec;
  if (file.empty() || !std::filesystem::exists(file, ec)) return;
  auto logo = Image::loadPNG(narrow(file.native()));
  if (!logo) return;
  s.logo = std::move(*logo);
  if (!s.resources.keepImage(s.logo)) s.logo = Image();
}

void shutdownLogoGraphic(WindowState& s) {
  // The resources let go of the picture before the picture itself is replaced, the reverse of the
  // order in initLogoGraphic.
  s.resources.dropImage();
  s.logo = Image();
}

// Fills the background, then draws with the canvas on `dc`.
template <class Draw>
void drawBuffered(HDC target, int width, int height, HBRUSH background, Draw&& draw) {
  // The drawing goes to a bitmap off screen and reaches the window in a single copy, so no
  // half-drawn state is seen. Without the bitmap, draw gets the target itself and the background
  // is not filled first, so draw should cover its own area.
  HDC mem = CreateCompatibleDC(target);
  HBITMAP bitmap = mem != nullptr ? CreateCompatibleBitmap(target, width, height) : nullptr;
  if (mem != nullptr && bitmap != nullptr) {
    HGDIOBJ old = SelectObject(mem, bitmap);
    if (background != nullptr) {
      RECT all{0, 0, width, height};
      FillRect(mem, &all, background);
    }
    draw(mem);
    BitBlt(target, 0, 0, width, height, mem, 0, 0, SRCCOPY);
    // A bitmap cannot be deleted while it is selected into a DC, so the DC's own one goes back in
    // first.
    SelectObject(mem, old);
  } else {
    draw(target);  // no memory bitmap: straight onto the window (it may flicker)
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (mem != nullptr) DeleteDC(mem);
}

// WM_DRAWITEM of both windows: owner-drawn buttons and list items.
bool drawItem(const DRAWITEMSTRUCT* item) {
  if (item == nullptr) return false;
  if (item->CtlType == ODT_BUTTON) {
    SetBkMode(item->hDC, TRANSPARENT);
    auto c = makeGdiCanvas(item->hDC, &g->resources);
    // Translates the Windows state bits into the painting code's own flags. Both can be set at
    // once, and drawButton gets the combination.
    uint32_t state = 0;
    if ((item->itemState & ODS_SELECTED) != 0) state |= kItemSelected;
    if ((item->itemState & ODS_DISABLED) != 0) state |= kItemDisabled;
    drawButton(*c, static_cast<int>(item->CtlID), state, rectOf(item->rcItem));
    return true;
  }
  if (item->CtlType == ODT_COMBOBOX) {
    SetBkMode(item->hDC, TRANSPARENT);
    // itemID is unsigned, and Windows sends 0xFFFFFFFF for no particular item. The cast turns that
    // into -1, and the list's current selection is drawn instead. With no selection either, index
    // stays -1 and the text is empty.
    int index = static_cast<int>(static_cast<int32_t>(item->itemID));
    if (index < 0) index = comboSelectedIndex(item->hwndItem);
    const std::string text = index >= 0 ? comboText(item->hwndItem, index) : std::string();
    auto c = makeGdiCanvas(item->hDC, &g->resources);
    drawComboItem(*c, rectOf(item->rcItem), (item->itemState & ODS_SELECTED) != 0, index, text);
    return true;
  }
  return false;
}

// Windows asks for the height of an owner-drawn list while the list is still being created, before
// CreateWindowExW returns to createCtrl. The parent's procedure must already be able to answer
// then, which is why the logic is set before the windows are made.
bool measureItem(MEASUREITEMSTRUCT* item) {
  if (item == nullptr || item->CtlType != ODT_COMBOBOX) return false;
  item->itemHeight = kListItemHeight;
  return true;
}

// Serves the WM_CTLCOLOR messages, whose wParam is the control's DC. Windows paints the control's
// background with the returned brush but does not take ownership of it, so the shared brush can be
// returned each time.
LRESULT controlColors(WPARAM wParam) {
  HDC dc = reinterpret_cast<HDC>(wParam);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, static_cast<COLORREF>(kFieldTextColor.ref));
  return reinterpret_cast<LRESULT>(g->field);
}

// ---- the notification-area icon --------------------------------------------------------------

bool trayNotify(HWND window, DWORD operation) {
  // The same structure serves adding and deleting. The shell identifies the icon by window and
  // identifier together, so both have to be the same in the two calls.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window;
  nid.uID = kTrayIconID;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kMsgTray;
  nid.hIcon = g->windowIcon != nullptr ? g->windowIcon : LoadIconW(nullptr, IDI_APPLICATION);
  const std::wstring tip = wide(kTrayTip);
  // Copies at most one character less than the field holds. The structure was zeroed above, so the
  // last character stays zero and a tip that is too long is cut off but still terminated.
  wcsncpy(nid.szTip, tip.c_str(), std::size(nid.szTip) - 1);
  return Shell_NotifyIconW(operation, &nid) != 0;
}

// ---- WindowShell over Win32 ---------------------------------------------------------------------

bool isSettingsControl(int id) { return id >= kSaveButtonID && id <= kUpdatesButtonID; }

// Carries out the logic's requests on the real windows. Controls are addressed by identifier and
// looked up through control(); a control that does not exist reads as empty or unchecked, and
// writes to it do nothing, so the logic may ask about settings controls while that window is
// closed.
class Win32Shell final : public WindowShell {
 public:
  HWND control(int id) {
    // Settings controls are looked up afresh each time, because their window can be destroyed and
    // created again and a kept handle would then be stale.
    if (isSettingsControl(id)) return g->settings != nullptr ? GetDlgItem(g->settings, id) : nullptr;
    if (g->main == nullptr) return nullptr;
    // The main window's controls live as long as it does. Kept, because the
    // timer asks for the meters and the panel 25 times a second and Wine
    // answers each GetDlgItem with a round trip to its server.
    if (const auto it = mainControls_.find(id); it != mainControls_.end()) return it->second;
    HWND w = GetDlgItem(g->main, id);
    // Only a handle that was found is kept. A request made before the control exists must not fix
    // the answer at null for good.
    if (w != nullptr) mainControls_.emplace(id, w);
    return w;
  }

  bool exists(int id) override { return control(id) != nullptr; }

  std::string text(int id) override {
    HWND w = control(id);
    return w != nullptr ? getWindowText(w) : std::string();
  }

  void setText(int id, std::string_view text) override {
    HWND w = control(id);
    if (w == nullptr) return;
    const std::optional<std::wstring> t = base::wideZ(text);
    // A text with a zero character has no wide form here, and the null pointer then clears the
    // control's text.
    SetWindowTextW(w, t ? t->c_str() : nullptr);
  }

  audio::ComboList list(int id) override {
    audio::ComboList out;
    HWND w = control(id);
    if (w == nullptr) return out;
    const int n = comboCount(w);
    for (int i = 0; i < n; ++i) out.items.push_back(comboText(w, i));
    out.selected = comboSelectedIndex(w);
    return out;
  }

  // Replaces the whole content. Resetting also drops the selection, so a negative selected leaves
  // the list with none. CB_SETCURSEL sends no CBN_SELCHANGE, so filling a list does not come back
  // to the logic as a choice by the user.
  void setList(int id, const audio::ComboList& list) override {
    HWND w = control(id);
    if (w == nullptr) return;
    SendMessageW(w, CB_RESETCONTENT, 0, 0);
    for (const std::string& item : list.items) {
      // An item that cannot be shown is still added, as an empty line, so the positions in the
      // control keep matching those in list.items and selected points at the right one.
      const std::wstring t = wide(item);
      SendMessageW(w, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t.c_str()));
    }
    if (list.selected >= 0) SendMessageW(w, CB_SETCURSEL, static_cast<WPARAM>(list.selected), 0);
  }

  bool checked(int id) override {
    HWND w = control(id);
    return w != nullptr && SendMessageW(w, BM_GETCHECK, 0, 0) == BST_CHECKED;
  }

  void setChecked(int id, bool on) override {
    if (HWND w = control(id)) SendMessageW(w, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  }

  void enable(int id, bool on) override {
    if (HWND w = control(id)) EnableWindow(w, on ? TRUE : FALSE);
  }

  // Only marks the control as needing paint. The drawing happens later in WM_PAINT, and several
  // requests before then end in one paint.
  void redraw(int id) override {
    HWND w = control(id);
    if (w == nullptr) return;
    // Buttons are erased behind (their backdrop is their own); the meters
    // and the panel cover every pixel themselves.
    const bool meterOrPanel = id == kLcdID || isMeter(id);
    InvalidateRect(w, nullptr, meterOrPanel ? FALSE : TRUE);
  }

  void redrawMainWindow() override { InvalidateRect(g->main, nullptr, FALSE); }
  void showMainWindow(bool shown) override { ShowWindow(g->main, shown ? SW_SHOW : SW_HIDE); }
  void enableMainWindow(bool enabled) override { EnableWindow(g->main, enabled ? TRUE : FALSE); }
  void bringMainWindowToFront() override { SetForegroundWindow(g->main); }
  void quit() override { PostQuitMessage(0); }

  bool settingsWindowOpen() override { return g->settings != nullptr; }
  bool createSettingsWindow() override;
  void showSettingsWindow() override { ShowWindow(g->settings, SW_SHOW); }
  void bringSettingsWindowToFront() override { SetForegroundWindow(g->settings); }
  void closeSettingsWindow() override {
    // DestroyWindow sends WM_DESTROY before it returns, so g->settings is already null and the
    // logic has been told by the time this method ends.
    if (g->settings != nullptr) DestroyWindow(g->settings);
  }

  void messageBox(std::string_view text, std::string_view caption) override {
    const std::wstring t = wide(text);
    const std::wstring c = wide(caption);
    // MessageBoxW runs a message loop of its own until the box is closed. Timer ticks and posted
    // messages still reach the window procedures meanwhile, so the logic can be entered again
    // while this call is waiting.
    MessageBoxW(nullptr, t.c_str(), c.c_str(), MB_ICONINFORMATION);
  }

  update::BoxAnswer updateBox(const update::UpdateBox& box) override {
    // The settings window may have been closed since the box was asked for; the main window owns
    // the box in that case.
    HWND owner = box.owner == update::DialogOwner::settingsWindow && g->settings != nullptr ? g->settings : g->main;
    const std::wstring t = wide(box.text);
    const std::wstring c = wide(box.caption);
    return boxAnswerOf(MessageBoxW(owner, t.c_str(), c.c_str(), boxStyleOf(box.style)));
  }

  bool addTrayIcon() override { return trayNotify(g->main, NIM_ADD); }
  bool removeTrayIcon() override { return trayNotify(g->main, NIM_DELETE); }

 private:
  std::map<int, HWND> mainControls_;
};

// ---- window procedures ------------------------------------------------------------------------------

LRESULT CALLBACK comboMouseWheelProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Installed by createControls on exactly two lists, so a window that is not the first output's
  // list is the input list.
  const bool output1 = w == g->output1List;
  const WNDPROC previous = output1 ? g->output1ListProc : g->inputListProc;
  const int id = output1 ? kOutput1ListID : kInputListID;
  if (msg == WM_MOUSEWHEEL) {
    // A closed list would change its selection when the wheel turns over it. The message ends
    // here, so the list's own procedure never sees it.
    if (SendMessageW(w, CB_GETDROPPEDSTATE, 0, 0) == 0) {
      g->logic->wheelOverClosedList(id);
      return 0;
    }
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    if (GetComboBoxInfo(w, &info) && info.hwndList != nullptr) {
      // The high word is a signed distance and must be read as 16 bits. One notch down arrives as
      // 0xFF88, which is -120; without the cast it would count as 65416 upwards. Zero steps means
      // the movement is not yet enough to scroll, and the message is still used up.
      const int steps = g->logic->wheelOverOpenList(id, static_cast<int16_t>(HIWORD(wParam)));
      if (steps == 0) return 0;
      const auto top = static_cast<int>(SendMessageW(info.hwndList, LB_GETTOPINDEX, 0, 0));
      SendMessageW(info.hwndList, LB_SETTOPINDEX, static_cast<WPARAM>(WheelAccumulator::newTopIndex(top, steps)), 0);
      return 0;
    }
  } else if (msg == WM_NCDESTROY) {
    // The last message the list receives: its own procedure is put back, and the call below still
    // passes the message on to it.
    SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
  }
  return CallWindowProcW(previous, w, msg, wParam, lParam);
}

// A meter keeps no level of its own. Each paint asks the logic for the current values of the link
// that belongs to the control's identifier, so a redraw request is enough to bring it up to date.
LRESULT CALLBACK meterWndProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_ERASEBKGND) return 1;
  if (msg != WM_PAINT || g == nullptr || g->logic == nullptr) return DefWindowProcW(w, msg, wParam, lParam);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  if (dc != nullptr) {
    const int id = GetDlgCtrlID(w);
    const core::LinkId link = meterLink(id);
    const bool send = link == core::LinkId::send;
    const MeterValues v = g->logic->meterNow(link);
    const int width = controlRect(id).width();
    drawBuffered(dc, width, 15, g->backdrop, [&](HDC target) {
      auto c = makeGdiCanvas(target, &g->resources);
      drawVUMeter(*c, 0, 0, width, 15, v.rms, v.peak, v.state, send);
    });
  }
  // Called even when there was no DC. BeginPaint and EndPaint belong together, and a paint left
  // unfinished would leave the window in a bad state.
  EndPaint(w, &ps);
  return 0;
}

LRESULT CALLBACK lcdWndProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_ERASEBKGND:
      return 1;
    case WM_DESTROY:
      if (g != nullptr) {
        // The buffer and the LCD font belong to the panel and go with it, while g and its
        // resources still exist.
        g->lcdPicture.release();
        g->resources.deleteFont(FontName::lcd);
        g->lcd = nullptr;
      }
      return 0;
    case WM_PAINT: {
      if (g == nullptr || g->logic == nullptr) break;
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      if (dc != nullptr) {
        const LcdView view = g->logic->lcdView();
        LcdPicture& kept = g->lcdPicture;
        if (kept.ready(dc)) {
          // Paints into the buffer only when nothing is there yet or the new view would look
          // different. shown is updated together with the bitmap, so the two always describe the
          // same picture; the copy below happens in either case.
          if (!kept.shown || !sameLcdPicture(*kept.shown, view)) {
            paintLCD(*makeGdiCanvas(kept.dc, &g->resources), view);
            kept.shown = view;
          }
          BitBlt(dc, 0, 0, kLcdWidth, kLcdHeight, kept.dc, 0, 0, SRCCOPY);
        } else {
          paintLCD(*makeGdiCanvas(dc, &g->resources), view);  // no back buffer: it may flicker
        }
      }
      EndPaint(w, &ps);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(w, msg, wParam, lParam);
}

void paintMainWindow(HWND w) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  if (dc != nullptr) {
    // WM_ERASEBKGND is answered without erasing, so the background is filled here, and only in the
    // part that needs repainting. The window clips its children, so this does not paint over the
    // controls.
    FillRect(dc, &ps.rcPaint, g->background);
    SetBkMode(dc, TRANSPARENT);
    MainWindowView view = g->logic->view();
    view.paintRect = Rect{};  // filled above with the long-lived brush
    view.logo = &g->logo;
    view.icon = &g->iconImage;
    auto c = makeGdiCanvas(dc, &g->resources);
    paint(*c, view);
  }
  EndPaint(w, &ps);
}

LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (g == nullptr || g->logic == nullptr) return DefWindowProcW(w, msg, wParam, lParam);
  MainWindowLogic& logic = *g->logic;
  // The number of this message is assigned at run time, so it cannot be a case label below. The
  // test for 0 matters because 0 stands for a failed registration and would otherwise match
  // WM_NULL. Only while the window is in the tray is there an icon to add again.
  if (logic.inTray() && g->taskbarCreated != 0 && msg == g->taskbarCreated) {
    logic.taskbarCreated();
    return 0;
  }
  switch (msg) {
    case WM_DESTROY:
      logic.destroyed();
      return 0;
    case WM_PAINT:
      paintMainWindow(w);
      return 0;
    case WM_CLOSE:
      // The logic goes first, while the window and its controls still exist. The default handling
      // then destroys the window, which brings WM_DESTROY and logic.destroyed().
      logic.close();
      return DefWindowProcW(w, msg, wParam, lParam);
    case WM_ERASEBKGND:
      return 1;
    case WM_DRAWITEM:
      if (drawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam))) return TRUE;
      return DefWindowProcW(w, msg, wParam, lParam);
    case WM_MEASUREITEM:
      if (measureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(lParam))) return TRUE;
      return DefWindowProcW(w, msg, wParam, lParam);
    case WM_COMMAND:
      logic.command(LOWORD(wParam), notificationOf(wParam));
      return 0;
    case WM_TIMER:
      logic.timer();
      return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
      return controlColors(wParam);
    case kMsgRefresh:
      logic.refresh();
      return 0;
    case kMsgInputsScanned:
      logic.inputsScanned();
      return 0;
    case kMsgOutputsScanned:
      logic.outputsScanned();
      return 0;
    case kMsgTray:
      // Another icon's callback is none of this window's business.
      if (wParam == kTrayIconID) logic.trayCallback(trayEventOf(lParam));
      return 0;
    case kMsgUpdateNotice:
      logic.updateNotice();
      return 0;
    default:
      return DefWindowProcW(w, msg, wParam, lParam);
  }
}

LRESULT CALLBACK settingsWndProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (g == nullptr || g->logic == nullptr) return DefWindowProcW(w, msg, wParam, lParam);
  switch (msg) {
    case WM_DESTROY:
      // Cleared before the logic is told, so inside settingsDestroyed() the shell already reports
      // the window as closed and no settings control can be found.
      g->settings = nullptr;
      g->logic->settingsDestroyed();
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      if (dc != nullptr) {
        auto c = makeGdiCanvas(dc, &g->resources);
        paintSettings(*c);
      }
      EndPaint(w, &ps);
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(w);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_DRAWITEM:
      if (drawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam))) return TRUE;
      break;
    case WM_MEASUREITEM:
      if (measureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(lParam))) return TRUE;
      break;
    case WM_COMMAND:
      // A command the logic does not claim falls through to the default handling.
      if (g->logic->settingsCommand(commandID(wParam), notificationOf(wParam))) return 0;
      break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return controlColors(wParam);
    default:
      break;
  }
  return DefWindowProcW(w, msg, wParam, lParam);
}

// ---- creating the windows ------------------------------------------------------------------------------

const wchar_t* classOf(ControlKind kind) {
  switch (kind) {
    case ControlKind::list: return L"COMBOBOX";
    case ControlKind::edit:
    case ControlKind::numberEdit: return L"EDIT";
    case ControlKind::button:
    case ControlKind::checkBox: return L"BUTTON";
    case ControlKind::meter: return kMeterClass;
    case ControlKind::lcd: return kLcdClass;
  }
  return L"STATIC";
}

// The main window's styles.
DWORD mainStyleOf(ControlKind kind) {
  switch (kind) {
    // The style includes CBS_HASSTRINGS. An owner-drawn list without it would not store the texts,
    // and comboText could not read them back.
    case ControlKind::list: return 0x50210613;  // visible tab stop, scroll bar, owner-drawn drop-down list
    case ControlKind::edit:
    case ControlKind::numberEdit: return 0x50010080;  // visible tab stop, auto horizontal scroll
    case ControlKind::button:
    case ControlKind::checkBox: return 0x5001000B;  // visible tab stop, owner-drawn
    case ControlKind::meter:
    case ControlKind::lcd: return kChildVisible;
  }
  return kChildVisible;
}

// The settings window's styles, before WS_CHILD | WS_VISIBLE | WS_TABSTOP.
DWORD settingsStyleOf(ControlKind kind) {
  switch (kind) {
    case ControlKind::list: return 0x200613;
    case ControlKind::edit: return 0x80;
    // The numeric field has the plain edit style 0x80 plus ES_NUMBER, 0x2000, which refuses typed
    // characters other than digits. Pasted text can still contain others, so the style does not
    // replace a check of the value.
    case ControlKind::numberEdit: return 0x2080;
    case ControlKind::button: return 0xB;
    case ControlKind::checkBox: return 0x3;
    default: return 0;
  }
}

// For a child window the menu parameter carries the control's identifier. GetDlgItem finds the
// control by it, and WM_COMMAND and WM_DRAWITEM report it.
HWND createCtrl(HWND parent, const ControlSpec& spec, DWORD style) {
  const std::wstring text = wide(spec.text);
  return CreateWindowExW(0, classOf(spec.kind), text.c_str(), style, spec.rect.left, spec.rect.top,
                         spec.rect.width(), spec.rect.height(), parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), g->instance, nullptr);
}

// The control only borrows the font and does not delete it. A missing control or font is skipped,
// which leaves the default font in place.
void setFont(HWND w, HFONT font) {
  if (w != nullptr && font != nullptr) SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), 1);
}

// createLCD: the class, the panel and its font.
HWND createLCD(const ControlSpec& spec) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = lcdWndProc;
  wc.hInstance = g->instance;
  wc.hbrBackground = g->background;
  wc.lpszClassName = kLcdClass;
  // A class that is already registered is good enough, so a panel can be made again in the same
  // process.
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  HWND lcd = createCtrl(g->main, spec, kChildVisible);
  if (lcd == nullptr) return nullptr;
  // Made only once the panel exists, because the panel's WM_DESTROY is what deletes it.
  g->resources.createFont(FontName::lcd);
  return lcd;
}

// Creates every child first and adjusts them afterwards: hidden fields, fonts, theme, list sizes,
// and last the wheel handling for two of the lists. g->main must already be set, since it is the
// parent and the later steps find the controls through it.
void createControls() {
  for (const ControlSpec& spec : mainWindowControls()) {
    if (spec.kind == ControlKind::lcd) {
      g->lcd = createLCD(spec);
      continue;
    }
    HWND c = createCtrl(g->main, spec, mainStyleOf(spec.kind));
    if (spec.id == kTrayButtonID) {
      setFont(c, fontHandle(ControlFont::small));
      // The shell's message when it is (re)started: the icon is added again.
      g->taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    }
    if (spec.id == kInputListID) g->inputList = c;
    if (spec.id == kOutput1ListID) g->output1List = c;
  }
  for (const LinkControlIDs& link : kLinkControls) ShowWindow(GetDlgItem(g->main, link.idField), SW_HIDE);
  for (const LinkControlIDs& link : kLinkControls) {
    for (const int id : {link.deviceList, link.idField}) {
      HWND c = GetDlgItem(g->main, id);
      setFont(c, fontHandle(ControlFont::label));
      if (c != nullptr) SetWindowTheme(c, L"DarkMode_Explorer", nullptr);
    }
  }
  for (const LinkControlIDs& link : kLinkControls) {
    HWND c = GetDlgItem(g->main, link.deviceList);
    SendMessageW(c, kSetMinVisible, kListVisibleItems, 0);
    SendMessageW(c, kSetDroppedWidth, static_cast<WPARAM>(droppedWidth(link.deviceList)), 0);
  }
  // Replaces the list's procedure and keeps the old one, to which comboMouseWheelProc passes
  // whatever it does not use up. A list that could not be created is left out.
  if (g->inputList != nullptr) {
    g->inputListProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(g->inputList, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(comboMouseWheelProc)));
  }
  if (g->output1List != nullptr) {
    g->output1ListProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(g->output1List, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(comboMouseWheelProc)));
  }
  for (const LinkControlIDs& link : kLinkControls) {
    for (const int id : {link.connect, link.stop}) setFont(GetDlgItem(g->main, id), fontHandle(ControlFont::button));
  }
}

// The classes have to be registered before windows of them are created: wndProc's before the main
// window, the meters' before createControls. If the main window fails, g->main stays null and no
// controls are made.
void createMainWindow() {
  g->instance = GetModuleHandleW(nullptr);
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  HICON classIcon = LoadIconW(g->instance, MAKEINTRESOURCEW(1));
  g->windowIcon = static_cast<HICON>(LoadImageW(g->instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 64, 64, 0));
  // If the 64 by 64 icon cannot be loaded, the class icon is used for the picture and the tray.
  // Should that be missing as well, trayNotify uses the system's stock application icon.
  if (g->windowIcon == nullptr) g->windowIcon = classIcon;
  g->iconImage = imageFromIcon(g->windowIcon);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = g->instance;
  wc.hIcon = classIcon;
  wc.hIconSm = classIcon;
  wc.hCursor = arrow;
  wc.lpszClassName = kMainClass;
  RegisterClassExW(&wc);

  WNDCLASSEXW mc{};
  mc.cbSize = sizeof mc;
  mc.lpfnWndProc = meterWndProc;
  mc.hInstance = g->instance;
  mc.hCursor = arrow;
  mc.lpszClassName = kMeterClass;
  RegisterClassExW(&mc);

  const std::wstring title = wide(kMainWindowTitle);
  g->main = CreateWindowExW(0, kMainClass, title.c_str(), kMainStyle, kMainWindowFrame.left, kMainWindowFrame.top,
                            kMainWindowFrame.width(), kMainWindowFrame.height(), nullptr, nullptr, g->instance,
                            nullptr);
  if (g->main != nullptr) createControls();
}

bool Win32Shell::createSettingsWindow() {
  // The class outlives each settings window, so it is registered the first time only. A second
  // registration would fail and be reported as a window that could not be opened.
  if (!g->settingsClassRegistered) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = settingsWndProc;
    wc.hInstance = g->instance;
    wc.hIcon = g->windowIcon;
    wc.hbrBackground = g->background;
    wc.lpszClassName = kSettingsClass;
    if (RegisterClassExW(&wc) == 0) return false;
    g->settingsClassRegistered = true;
  }
  const std::wstring title = wide(kSettingsWindowTitle);
  // The main window is the owner, which keeps the settings window above it and destroys it along
  // with it. The window stays hidden until showSettingsWindow.
  HWND w = CreateWindowExW(WS_EX_DLGMODALFRAME, kSettingsClass, title.c_str(), kSettingsStyle,
                           kSettingsWindowFrame.left, kSettingsWindowFrame.top, kSettingsWindowFrame.width(),
                           kSettingsWindowFrame.height(), g->main, nullptr, g->instance, nullptr);
  if (w == nullptr) return false;
  // Stored before the controls are made, so the shell can find them as soon as they exist.
  // WM_DESTROY sets it back to null.
  g->settings = w;
  for (const ControlSpec& spec : settingsWindowControls()) {
    HWND c = createCtrl(w, spec, settingsStyleOf(spec.kind) | kTabStop);
    setFont(c, fontHandle(ControlFont::label));
    if (c != nullptr) SetWindowTheme(c, L"DarkMode_Explorer", nullptr);
  }
  return true;
}

}  // namespace

// Puts the message in the window's queue and returns without waiting; the matching logic method
// runs later, in the message loop. The handle is read once, so the one tested is the one used.
// With no window stored, the message is dropped.
void WindowPoster::post(WindowMessage message) {
  if (void* w = window.load()) PostMessageW(static_cast<HWND>(w), messageNumber(message), 0, 0);
}

bool operatorWindowAvailable() { return true; }

int runOperatorWindow(WindowPoster& poster, Program& program, core::GlobalConfig& config,
                      const OperatorWindowOptions& options) {
  // Must come before the first window is created, or Windows may scale the window as it does for a
  // program unaware of the display's resolution.
  SetProcessDPIAware();
  WindowState state;
  // Set before the shell and the logic are made, since every shell method works through g. The
  // logic follows before any window exists, because controls already send messages to their parent
  // while they are being created.
  g = &state;
  Win32Shell shell;
  MainWindowLogic logic(shell, program, config);
  state.logic = &logic;

  initGDI(state);
  createMainWindow();
  // From here on posted messages reach the window. This has to come before startBackgroundTasks,
  // or the results of those tasks could be dropped.
  poster.window.store(state.main);
  initLogoGraphic(state, options.logoFile);

  // The logic starts while the window is still hidden. UpdateWindow then paints at once instead of
  // waiting for the loop, so the window is drawn before the background tasks begin.
  logic.start();
  ShowWindow(state.main, SW_SHOW);
  UpdateWindow(state.main);
  SetTimer(state.main, kTimerID, kTimerPeriodMS, nullptr);
  logic.startBackgroundTasks();

  MSG msg;
  for (;;) {
    const auto got = static_cast<int32_t>(GetMessageW(&msg, nullptr, 0, 0));
    // GetMessageW answers 0 for WM_QUIT, which quit() posts, and -1 for an error. Both end the
    // loop; treating -1 as a message would dispatch whatever msg last held.
    if (got <= 0) break;
    // Tab, Enter and Escape act on the settings window while it is open.
    if (state.settings != nullptr && IsDialogMessageW(state.settings, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  // Later posts find no window and are dropped instead of going to a handle that is no longer
  // valid.
  poster.window.store(nullptr);
  KillTimer(state.main, kTimerID);
  shutdownLogoGraphic(state);
  cleanupGDI(state);
  // A window the loop left behind (a negative GetMessageW) goes now, while
  // the logic it calls still exists.
  if (state.main != nullptr && IsWindow(state.main)) DestroyWindow(state.main);
  // Only after the last window is gone, because destroying it still calls into the logic. The
  // state is about to leave the stack, so g must not keep pointing to it.
  state.logic = nullptr;
  g = nullptr;
  return 0;
}

}  // namespace ui
