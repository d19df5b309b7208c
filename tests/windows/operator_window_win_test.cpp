// DIVadir.exe's window driven from outside, as an operator and Windows see
// it: the test starts the program with a configuration folder and a
// temporary folder of its own, finds its windows, reads their state with
// Win32 calls (never the program's variables), clicks the real buttons
// (BM_CLICK, which the button turns into its own click), sends keys through
// the program's message loop and looks at the screen.
//
// Needs a display (Xvfb) and the run's PulseAudio server (PULSE_SERVER);
// the real send and the screen comparison also need the Linux build's relay
// and divadir-render and the host's FFmpeg (tests/support/host_process.h).
// Each test skips without what it needs.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/config.h"
#include "support/screen_pixels.h"
#include "support/host_process.h"
#include "support/program_driver_win.h"
#include "support/pulse_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"
#include "ui/canvas.h"
#include "ui/controls.h"
#include "ui/settings_rules.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::findWindowOf;
using testsupport::narrow;
using testsupport::Pixels;
using testsupport::sameFraction;

namespace {

constexpr auto kDeadline = std::chrono::milliseconds(60s);

fs::path runnerFolder() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf).parent_path();
}

std::wstring wide(std::string_view utf8) {
  const std::u16string w = base::utf16(utf8);
  return std::wstring(reinterpret_cast<const wchar_t*>(w.data()), w.size());
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = kDeadline) {
  return fixture::waitUntil(pred, limit, 20ms);
}

std::string className(HWND w) {
  wchar_t cls[128] = {};
  GetClassNameW(w, cls, 128);
  return narrow(cls);
}

// A window's text through WM_GETTEXT, which Windows carries across processes.
std::string textOf(HWND w) {
  const auto n = static_cast<int>(SendMessageW(w, WM_GETTEXTLENGTH, 0, 0));
  if (n <= 0) return {};
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  const auto got = static_cast<int>(SendMessageW(w, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data())));
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return narrow(buf);
}

void setTextOf(HWND w, const std::string& text) {
  const std::wstring t = wide(text);
  SendMessageW(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
}

std::vector<std::string> listItems(HWND list) {
  std::vector<std::string> items;
  const auto n = static_cast<int>(SendMessageW(list, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    const auto len = static_cast<int>(SendMessageW(list, CB_GETLBTEXTLEN, i, 0));
    std::wstring buf(static_cast<size_t>(std::max(len, 0)) + 1, L'\0');
    SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(buf.data()));
    buf.resize(static_cast<size_t>(std::max(len, 0)));
    items.push_back(narrow(buf));
  }
  return items;
}

int selectedIndex(HWND list) { return static_cast<int>(SendMessageW(list, CB_GETCURSEL, 0, 0)); }

// A click as the button itself makes it: pressed, released, BN_CLICKED to
// its window. Posted, so a message box the click opens does not hold the test.
void click(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

bool checkedBox(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// A control's rectangle in its parent's client coordinates.
RECT rectInParent(HWND control) {
  RECT r{};
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Whether the program has its notification-area icon: only an existing icon
// can be modified.
bool trayIconExists(HWND main) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = main;
  nid.uID = 1;
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != 0;
}

// ---- the screen ------------------------------------------------------------

// What the screen shows of the window's client area.
Pixels captureClient(HWND w) {
  RECT client{};
  GetClientRect(w, &client);
  POINT origin{0, 0};
  ClientToScreen(w, &origin);
  Pixels p;
  p.width = client.right;
  p.height = client.bottom;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = p.width;
  bi.bmiHeader.biHeight = -p.height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bitmap);
  BitBlt(mem, 0, 0, p.width, p.height, screen, origin.x, origin.y, SRCCOPY);
  GdiFlush();
  p.rgb.assign(static_cast<const uint32_t*>(bits), static_cast<const uint32_t*>(bits) + p.width * p.height);
  for (auto& v : p.rgb) v &= 0xFFFFFF;
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return p;
}

// Pixels of a client rectangle within `tolerance` of a colour.
int countNear(const Pixels& p, const RECT& r, ui::Color color, int tolerance = 40) {
  return testsupport::countNear(p, r.left, r.top, r.right, r.bottom, color, tolerance);
}

// The send link's status line (x 290, y 400, 640 x 28) in the colour of a state.
constexpr RECT kSendStatusBox{290, 400, 930, 428};
constexpr ui::Color kStoppedColor{0xCFBE9F};
constexpr ui::Color kConnectedColor{0x7AFF39};
constexpr ui::Color kRetryingColor{0x3ACAFF};
// The LCD panel's TX level bar (the panel at 61, 116; its bar at 340, 65,
// 24 segments 14 pixels apart and 12 high) and the colour of a lit segment.
constexpr RECT kLcdTxBar{401, 181, 736, 193};
// Receive link 1: its status line, its VU meter and its row of the LCD panel.
constexpr RECT kRecv1StatusBox{61, 578, 466, 606};
constexpr RECT kRecv1Meter{61, 629, 466, 644};
constexpr ui::Color kVUReceiveColor{0xC0F62D};
constexpr RECT kLcdRx1Bar{401, 206, 736, 218};
constexpr ui::Color kLcdLitColor{0x743C27};

// ---- the program -------------------------------------------------------------

class OperatorWindowTest : public fixture::FolderTest<pulse::PulseTest> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!testsupport::canShowWindows()) GTEST_SKIP() << "no display to show the window on";
    temp_ = dir_ / L"temp";
    appData_ = dir_ / L"appdata";
    fs::create_directories(temp_);
    fs::create_directories(configDir());
  }

  void TearDown() override {
    closeProgram();
    FolderTest::TearDown();
  }

  fs::path configDir() const { return appData_ / L"Sonvale" / L"DIVadir"; }
  core::config savedConfig() const { return core::readConfigFile(configDir() / L"config.ini"); }

  // Starts `exe` with `saved` as its config.ini and waits for its window.
  void startProgram(const core::config& saved, const fs::path& exe = runnerFolder() / L"DIVadir.exe",
                    const std::wstring& args = L"", const fs::path& vlcFolder = {}) {
    core::writeConfigFile(configDir() / L"config.ini", saved);
    program_ = std::make_unique<testsupport::Program>();
    std::vector<std::pair<std::wstring, std::wstring>> env{{L"LOCALAPPDATA", appData_.native()}};
    if (!vlcFolder.empty()) env.emplace_back(L"SONVALE_VLC_DIR", vlcFolder.native());
    ASSERT_TRUE(program_->start(exe, args, temp_, env)) << GetLastError();
    ASSERT_TRUE(waitFor([&] { return (main_ = findWindowOf(program_->pid(), testsupport::kMainWindowClass)) != nullptr; }))
        << "no main window";
  }

  // Both device scans applied: the input list holds names and the send
  // connect button follows them.
  void waitForScans() {
    ASSERT_TRUE(waitFor([&] {
      const auto items = listItems(control(ui::kInputListID));
      return !items.empty() && items[0] != "Carregando entradas de áudio..." &&
             listItems(control(ui::kOutput1ListID)).size() > 1;
    })) << "the device scans did not finish";
  }

  HWND control(int id) const { return GetDlgItem(main_, id); }
  HWND settingsWindow() const { return findWindowOf(program_->pid(), L"SonvaleSettings"); }
  HWND settingsControl(int id) const { return GetDlgItem(settingsWindow(), id); }
  bool enabled(int id) const { return IsWindowEnabled(control(id)) != 0; }

  // The selection of a list changed as the operator's pick changes it.
  void pick(int listID, int index) {
    HWND list = control(listID);
    SendMessageW(list, CB_SETCURSEL, index, 0);
    SendMessageW(main_, WM_COMMAND, MAKEWPARAM(listID, CBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
  }

  std::optional<testsupport::FoundBox> waitForBox(std::chrono::milliseconds limit = kDeadline) {
    return testsupport::waitForMessageBox(*program_, limit);
  }

  // The settings window, opened with the gear.
  HWND openSettings() {
    click(control(ui::kSettingsButtonID));
    HWND s = nullptr;
    EXPECT_TRUE(waitFor([&] { return (s = settingsWindow()) != nullptr; })) << "no settings window";
    return s;
  }

  // WM_CLOSE, as the caption's close box sends it; the exit code.
  std::optional<DWORD> closeProgram() {
    if (!program_) return std::nullopt;
    if (main_ != nullptr && program_->running()) PostMessageW(main_, WM_CLOSE, 0, 0);
    auto code = program_->waitForExit(kDeadline);
    program_.reset();
    main_ = nullptr;
    return code;
  }

  std::vector<fs::path> runtimeDirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp_)) out.push_back(e.path());
    return out;
  }

  fs::path temp_, appData_;
  std::unique_ptr<testsupport::Program> program_;
  HWND main_ = nullptr;
};

core::config opusConfig() {
  core::config c;
  c.Codec = "opus";
  c.Bitrate = 96;
  c.LatencyMS = 300;
  c.Input = "Padrão do sistema";
  c.id(core::LinkId::send) = "janela-ida";
  return c;
}

TEST_F(OperatorWindowTest, WindowAndControlsAsBuilt) {
  startProgram(opusConfig());
  EXPECT_EQ(textOf(main_), "DI Vadir Sonvale");
  const auto style = static_cast<DWORD>(GetWindowLongW(main_, GWL_STYLE));
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN),
            static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN));
  EXPECT_EQ(style & (WS_MAXIMIZEBOX | WS_THICKFRAME), 0u) << "the window must not be resizable";
  RECT frame{};
  GetWindowRect(main_, &frame);
  EXPECT_EQ(frame.right - frame.left, 1000);
  EXPECT_EQ(frame.bottom - frame.top, 790);
  EXPECT_EQ(frame.left, 90);
  EXPECT_EQ(frame.top, 45);

  for (const ui::ControlSpec& spec : ui::mainWindowControls()) {
    SCOPED_TRACE(spec.id);
    HWND c = control(spec.id);
    ASSERT_NE(c, nullptr);
    const RECT r = rectInParent(c);
    EXPECT_EQ(r.left, spec.rect.left);
    EXPECT_EQ(r.top, spec.rect.top);
    EXPECT_EQ(r.right - r.left, spec.rect.width());
    // A drop-down list's window is its closed height; the table's includes the open list.
    if (spec.kind != ui::ControlKind::list) {
      EXPECT_EQ(r.bottom - r.top, spec.rect.height());
    }
    const std::string cls = className(c);
    switch (spec.kind) {
      case ui::ControlKind::list: EXPECT_EQ(_stricmp(cls.c_str(), "ComboBox"), 0) << cls; break;
      case ui::ControlKind::edit: EXPECT_EQ(_stricmp(cls.c_str(), "Edit"), 0) << cls; break;
      case ui::ControlKind::button: EXPECT_EQ(_stricmp(cls.c_str(), "Button"), 0) << cls; break;
      case ui::ControlKind::meter: EXPECT_EQ(cls, "SonvaleLevelMeterV82"); break;
      case ui::ControlKind::lcd: EXPECT_EQ(cls, "SonvaleLCD"); break;
      default: break;
    }
    EXPECT_EQ(IsWindowVisible(c) != 0, !spec.hidden);
    if (spec.kind == ui::ControlKind::button) {
      EXPECT_EQ(textOf(c), spec.text);
      EXPECT_EQ(GetWindowLongW(c, GWL_STYLE) & BS_TYPEMASK, BS_OWNERDRAW);
    }
  }
  // The hidden fields hold the configured IDs.
  EXPECT_EQ(textOf(control(ui::kSendIDFieldID)), "janela-ida");
}

TEST_F(OperatorWindowTest, CloseWithALinkRunningSavesStopsAndCleansUp) {
  for (const wchar_t* args : {L"--startup", L""}) {
    SCOPED_TRACE(narrow(args));
    startProgram(opusConfig(), runnerFolder() / L"DIVadir.exe", args);
    waitForScans();
    ASSERT_EQ(runtimeDirs().size(), 1u);
    EXPECT_TRUE(fs::exists(runtimeDirs()[0] / L"Sonvale-simbolo-HD.png"));
    click(control(ui::kSendConnectID));
    ASSERT_TRUE(waitFor([&] { return enabled(ui::kSendStopID); })) << "the send link did not start";
    // A selection the program has not been told of: only the close's save
    // can put it into config.ini.
    HWND inputs = control(ui::kInputListID);
    const int last = static_cast<int>(SendMessageW(inputs, CB_GETCOUNT, 0, 0)) - 1;
    ASSERT_GT(last, 0);
    SendMessageW(inputs, CB_SETCURSEL, last, 0);
    const std::string chosen = listItems(inputs)[static_cast<size_t>(last)];

    const auto code = closeProgram();
    ASSERT_TRUE(code) << "DIVadir.exe did not end";
    EXPECT_EQ(*code, 0u);
    EXPECT_EQ(savedConfig().Input, chosen);
    EXPECT_TRUE(runtimeDirs().empty()) << runtimeDirs()[0];
  }
}

TEST_F(OperatorWindowTest, ButtonsListsAndCommands) {
  core::config c = opusConfig();
  c.output(core::LinkId::receive2) = "Saída que não existe";
  startProgram(c);
  waitForScans();
  ASSERT_TRUE(waitFor([&] { return enabled(ui::kSendConnectID); }));
  EXPECT_FALSE(enabled(ui::kSendStopID));
  EXPECT_TRUE(enabled(ui::kRecv1ConnectID));
  EXPECT_FALSE(enabled(ui::kRecv1StopID));
  EXPECT_TRUE(enabled(ui::kRecv2ConnectID));
  EXPECT_FALSE(enabled(ui::kRecv2StopID));
  EXPECT_TRUE(enabled(ui::kTrayButtonID));

  // A pick in a list is saved at once.
  const auto outputs = listItems(control(ui::kOutput1ListID));
  ASSERT_GE(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], "Padrão do sistema");
  pick(ui::kOutput1ListID, 1);
  EXPECT_TRUE(waitFor([&] { return savedConfig().output(core::LinkId::receive1) == outputs[1]; })) << savedConfig().output(core::LinkId::receive1);

  // An identifier the window does not know does nothing.
  const auto before = fs::last_write_time(configDir() / L"config.ini");
  SendMessageW(main_, WM_COMMAND, MAKEWPARAM(4242, 0), 0);
  SendMessageW(main_, WM_COMMAND, MAKEWPARAM(ui::kInputListID, CBN_SETFOCUS), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(testsupport::findMessageBox([&](DWORD p) { return p == program_->pid(); }));
  EXPECT_EQ(fs::last_write_time(configDir() / L"config.ini"), before);
  EXPECT_TRUE(enabled(ui::kSendConnectID));
  EXPECT_FALSE(enabled(ui::kSendStopID));

  // A receive link without an ID opens the settings instead of starting.
  click(control(ui::kRecv1ConnectID));
  ASSERT_TRUE(waitFor([&] { return settingsWindow() != nullptr; }));
  EXPECT_FALSE(IsWindowEnabled(main_));
  EXPECT_TRUE(enabled(ui::kRecv1ConnectID));
}

TEST_F(OperatorWindowTest, WheelOverTheLists) {
  startProgram(opusConfig());
  waitForScans();
  HWND inputs = control(ui::kInputListID);
  // Enough items that the open list can scroll.
  for (int i = 0; i < 30; ++i) {
    const std::wstring t = L"Entrada extra " + std::to_wstring(i);
    SendMessageW(inputs, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t.c_str()));
  }
  SendMessageW(inputs, CB_SETCURSEL, 0, 0);
  const auto wheel = [](HWND list, short delta) {
    return SendMessageW(list, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(delta)), 0);
  };

  // Closed: the selection never moves.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wheel(inputs, -120), 0);
  EXPECT_EQ(selectedIndex(inputs), 0);

  // Open: whole notches scroll three items, fine steps of 40 add up.
  SendMessageW(inputs, CB_SHOWDROPDOWN, TRUE, 0);
  HWND box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = findWindowOf(program_->pid(), L"ComboLBox")) != nullptr; }));
  const auto top = [&] { return static_cast<int>(SendMessageW(box, LB_GETTOPINDEX, 0, 0)); };
  ASSERT_EQ(top(), 0);
  wheel(inputs, -40);
  wheel(inputs, -40);
  EXPECT_EQ(top(), 0);
  wheel(inputs, -40);
  EXPECT_EQ(top(), 3);
  wheel(inputs, -120);
  EXPECT_EQ(top(), 6);
  wheel(inputs, 120);
  wheel(inputs, 120);
  wheel(inputs, 120);
  EXPECT_EQ(top(), 0);
  EXPECT_EQ(selectedIndex(inputs), 0);
  SendMessageW(inputs, CB_SHOWDROPDOWN, FALSE, 0);

  // A partial notch is forgotten once the wheel turns over the closed list.
  SendMessageW(inputs, CB_SHOWDROPDOWN, TRUE, 0);
  ASSERT_TRUE(waitFor([&] { return (box = findWindowOf(program_->pid(), L"ComboLBox")) != nullptr; }));
  wheel(inputs, -80);
  SendMessageW(inputs, CB_SHOWDROPDOWN, FALSE, 0);
  wheel(inputs, -40);
  SendMessageW(inputs, CB_SHOWDROPDOWN, TRUE, 0);
  ASSERT_TRUE(waitFor([&] { return (box = findWindowOf(program_->pid(), L"ComboLBox")) != nullptr; }));
  wheel(inputs, -40);
  EXPECT_EQ(top(), 0);
  SendMessageW(inputs, CB_SHOWDROPDOWN, FALSE, 0);

  // The receive 2 list keeps the standard behaviour: the wheel moves its selection.
  HWND outputs2 = control(ui::kOutput2ListID);
  ASSERT_GE(listItems(outputs2).size(), 2u);
  SendMessageW(outputs2, CB_SETCURSEL, 0, 0);
  wheel(outputs2, -120);
  EXPECT_EQ(selectedIndex(outputs2), 1);
}

TEST_F(OperatorWindowTest, SettingsValidationSaveAndKeys) {
  core::config c = opusConfig();
  c.Codec = "aac";  // FFmpeg's DirectShow listing finds no capture device under Wine
  c.Input.clear();
  startProgram(c);
  waitForScans();
  EXPECT_EQ(listItems(control(ui::kInputListID)), std::vector<std::string>{"Nenhuma entrada encontrada"});

  HWND settings = openSettings();
  ASSERT_NE(settings, nullptr);
  EXPECT_FALSE(IsWindowEnabled(main_));
  EXPECT_EQ(textOf(settings), "Configurações - Sonvale");
  EXPECT_EQ(textOf(settingsControl(ui::kSettingsSendIDID)), "janela-ida");
  EXPECT_EQ(listItems(settingsControl(ui::kCodecListID)), (std::vector<std::string>{"AAC", "Opus nativo"}));
  EXPECT_EQ(selectedIndex(settingsControl(ui::kBitrateListID)), 2);
  EXPECT_EQ(textOf(settingsControl(ui::kLatencyFieldID)), "300");

  // A second request brings the open window to the front; there is still one.
  PostMessageW(main_, WM_COMMAND, MAKEWPARAM(ui::kSettingsButtonID, 0), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(testsupport::windowsOf(program_->pid(), L"SonvaleSettings").size(), 1u);
  EXPECT_FALSE(IsWindowEnabled(main_));
  EXPECT_EQ(GetForegroundWindow(), settings);

  // The validation table through the save button.
  const std::string ok100(100, 'a');
  struct Case {
    std::string send, recv1, recv2, latency, box;
  } cases[] = {
      {ok100 + "a", "", "", "300", "Use até 100 letras, números, ponto, hífen ou _ nos Stream IDs."},
      {"a b", "", "", "300", "Use até 100 letras, números, ponto, hífen ou _ nos Stream IDs."},
      {"x", "x", "", "300", "Use IDs diferentes para o envio e as recepções."},
      {"x", "y", "", "0", "Digite uma latência de 1 a 10000 ms."},
      {"x", "y", "", "10001", "Digite uma latência de 1 a 10000 ms."},
      {"x", "y", "", "", "Digite uma latência de 1 a 10000 ms."},
      {"x", "y", "", "12a", "Digite uma latência de 1 a 10000 ms."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.send.substr(0, 10) + "|" + k.recv1 + "|" + k.latency);
    setTextOf(settingsControl(ui::kSettingsSendIDID), k.send);
    setTextOf(settingsControl(ui::kSettingsRecv1IDID), k.recv1);
    setTextOf(settingsControl(ui::kSettingsRecv2IDID), k.recv2);
    setTextOf(settingsControl(ui::kLatencyFieldID), k.latency);
    click(settingsControl(ui::kSaveButtonID));
    auto box = waitForBox();
    ASSERT_TRUE(box) << "no message box";
    EXPECT_EQ(box->captionText(), "DI Vadir Sonvale");
    EXPECT_NE(box->allText().find(k.box), std::string::npos) << box->allText();
    testsupport::answer(*box, IDOK);
    ASSERT_TRUE(waitFor([&] { return !testsupport::findMessageBox([&](DWORD p) { return p == program_->pid(); }); }));
    EXPECT_NE(settingsWindow(), nullptr) << "a refused save closed the window";
  }

  // The connect-all box and the three link boxes.
  click(settingsControl(ui::kConnectAllBoxID));
  ASSERT_TRUE(waitFor([&] { return checkedBox(settingsControl(ui::kAutoRecv2BoxID)); }));
  EXPECT_TRUE(checkedBox(settingsControl(ui::kAutoSendBoxID)));
  EXPECT_TRUE(checkedBox(settingsControl(ui::kAutoRecv1BoxID)));
  click(settingsControl(ui::kAutoRecv2BoxID));
  ASSERT_TRUE(waitFor([&] { return !checkedBox(settingsControl(ui::kConnectAllBoxID)); }));
  EXPECT_TRUE(checkedBox(settingsControl(ui::kAutoSendBoxID)));
  click(settingsControl(ui::kAutoRecv2BoxID));
  ASSERT_TRUE(waitFor([&] { return checkedBox(settingsControl(ui::kConnectAllBoxID)); }));
  click(settingsControl(ui::kConnectAllBoxID));
  ASSERT_TRUE(waitFor([&] { return !checkedBox(settingsControl(ui::kAutoSendBoxID)); }));

  // Tab moves the focus to the next control through the dialog routing of
  // the message loop (the main window would not know of it).
  const DWORD thread = GetWindowThreadProcessId(settings, nullptr);
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  const auto focus = [&] { return GetGUIThreadInfo(thread, &gui) ? gui.hwndFocus : nullptr; };
  for (int i = 0; i < 3; ++i) {
    HWND from = focus();
    HWND next = GetNextDlgTabItem(settings, from == settings ? nullptr : from, FALSE);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(GetParent(next), settings);
    PostMessageW(from != nullptr ? from : settings, WM_KEYDOWN, VK_TAB, 0);
    EXPECT_TRUE(waitFor([&] { return focus() == next; }, 10s))
        << "focus on " << focus() << " (" << className(focus()) << "), wanted " << next << " ("
        << className(next) << ")";
  }

  // Escape closes without saving.
  const auto before = fs::last_write_time(configDir() / L"config.ini");
  PostMessageW(settingsControl(ui::kSettingsSendIDID), WM_KEYDOWN, VK_ESCAPE, 0);
  ASSERT_TRUE(waitFor([&] { return settingsWindow() == nullptr; })) << "Escape did not close the settings";
  EXPECT_TRUE(waitFor([&] { return IsWindowEnabled(main_) != 0; }));
  EXPECT_EQ(textOf(control(ui::kSendIDFieldID)), "janela-ida");
  EXPECT_EQ(fs::last_write_time(configDir() / L"config.ini"), before);

  // Enter in an ID field saves; the codec change starts a new input scan.
  settings = openSettings();
  ASSERT_NE(settings, nullptr);
  setTextOf(settingsControl(ui::kSettingsSendIDID), " novo-id ");
  setTextOf(settingsControl(ui::kLatencyFieldID), " 42 ");
  SendMessageW(settingsControl(ui::kCodecListID), CB_SETCURSEL, 1, 0);
  PostMessageW(settingsControl(ui::kSettingsSendIDID), WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(waitFor([&] { return settingsWindow() == nullptr; })) << "Enter did not save";
  EXPECT_EQ(textOf(control(ui::kSendIDFieldID)), "novo-id");
  const core::config saved = savedConfig();
  EXPECT_EQ(saved.id(core::LinkId::send), "novo-id");
  EXPECT_EQ(saved.LatencyMS, 42);
  EXPECT_EQ(saved.Codec, "opus");
  EXPECT_TRUE(waitFor([&] { return listItems(control(ui::kInputListID)).front() == "Padrão do sistema"; }))
      << "the input list was not scanned again for the new codec";
  EXPECT_TRUE(IsWindowEnabled(main_));
}

TEST_F(OperatorWindowTest, HelpText) {
  startProgram(opusConfig());
  HWND settings = openSettings();
  ASSERT_NE(settings, nullptr);
  click(settingsControl(ui::kHelpButtonID));
  auto box = waitForBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->captionText(), "Ajuda das configurações");
  std::string text = box->allText();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_EQ(text, ui::settingsHelpText());
  testsupport::answer(*box, IDOK);
}

// The update site is the build's ("localhost"); the test machine serves
// nothing there, so every check fails. The silent check 3 s after start-up
// keeps its failure to itself; the operator's check says so, in a box the
// settings window owns.
TEST_F(OperatorWindowTest, UpdateChecks) {
  startProgram(opusConfig());
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(testsupport::findMessageBox([&](DWORD p) { return p == program_->pid(); }));

  HWND settings = openSettings();
  ASSERT_NE(settings, nullptr);
  click(settingsControl(ui::kUpdatesButtonID));
  auto box = waitForBox();
  ASSERT_TRUE(box) << "the update check showed nothing";
  EXPECT_EQ(box->captionText(), "Atualizações - Sonvale");
  EXPECT_EQ(box->allText().find("Não foi possível consultar as atualizações. Tente novamente mais tarde."), 0u)
      << box->allText();
  EXPECT_EQ(GetWindow(box->box, GW_OWNER), settings);
  testsupport::answer(*box, IDOK);
  EXPECT_TRUE(waitFor([&] { return !testsupport::findMessageBox([&](DWORD p) { return p == program_->pid(); }); }));
  EXPECT_NE(settingsWindow(), nullptr);
}

// The Run value as `reg query` prints it (cmd writes the file, so no
// handle of ours outlives the command in a console host).
std::string runValue(const fs::path& folder) {
  const fs::path out = folder / L"reg-query.txt";
  std::error_code ec;
  fs::remove(out, ec);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"cmd.exe /c reg.exe query \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\" "
                     L"/v SonvaleDIVadir > \"" + out.native() + L"\" 2>&1";
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return fixture::readFile(out);
}

TEST_F(OperatorWindowTest, LogOnEntry) {
  // Another copy of the program, as an operator who moved it would run.
  const fs::path moved = dir_ / L"outra pasta";
  fs::create_directories(moved);
  fs::copy_file(runnerFolder() / L"DIVadir.exe", moved / L"DIVadir.exe");
  const auto saveWithBox = [&](bool on) {
    HWND settings = openSettings();
    ASSERT_NE(settings, nullptr);
    if (checkedBox(settingsControl(ui::kStartWindowsBoxID)) != on) click(settingsControl(ui::kStartWindowsBoxID));
    ASSERT_TRUE(waitFor([&] { return checkedBox(settingsControl(ui::kStartWindowsBoxID)) == on; }));
    click(settingsControl(ui::kSaveButtonID));
    ASSERT_TRUE(waitFor([&] { return settingsWindow() == nullptr; }, 20s))
        << (waitForBox(1s) ? waitForBox(1s)->allText() : std::string("no box"));
  };

  for (const fs::path& exe : {runnerFolder() / L"DIVadir.exe", moved / L"DIVadir.exe"}) {
    SCOPED_TRACE(narrow(exe.native()));
    startProgram(opusConfig(), exe);
    saveWithBox(true);
    const std::string value = runValue(dir_);
    const std::string expected = "\"" + narrow(exe.native()) + "\" --startup";
    EXPECT_NE(value.find("REG_SZ"), std::string::npos) << value;
    EXPECT_NE(value.find(expected), std::string::npos) << value << "\nwanted: " << expected;
    EXPECT_TRUE(savedConfig().StartWindows);
    ASSERT_TRUE(closeProgram());
  }

  // Cleared: the value goes; cleared again with no value: still a success.
  startProgram(opusConfig());
  saveWithBox(false);
  EXPECT_EQ(runValue(dir_).find("SonvaleDIVadir"), std::string::npos);
  saveWithBox(false);
  EXPECT_FALSE(savedConfig().StartWindows);
}

TEST_F(OperatorWindowTest, AutoConnectOnceAfterTheScans) {
  core::config c = opusConfig();
  c.AutoConnect = c.autoStart(core::LinkId::send) = c.autoStart(core::LinkId::receive2) = true;
  c.id(core::LinkId::receive2) = "janela-volta";
  startProgram(c);
  // Receive link 2 needs libVLC, which a test runtime does not carry: its
  // start answers with the program's message, exactly once.
  auto box = waitForBox();
  ASSERT_TRUE(box) << "the automatic start of receive link 2 showed nothing";
  EXPECT_NE(box->allText().find("Falha ao conectar, entre em contato com o suporte."), std::string::npos)
      << box->allText();
  testsupport::answer(*box, IDOK);
  // The send link started by itself once both lists were ready.
  ASSERT_TRUE(waitFor([&] { return enabled(ui::kSendStopID); })) << "the send link was not started";
  EXPECT_FALSE(enabled(ui::kSendConnectID));

  click(control(ui::kSendStopID));
  ASSERT_TRUE(waitFor([&] { return enabled(ui::kSendConnectID); }));
  // Never twice.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(enabled(ui::kSendStopID));
  EXPECT_FALSE(testsupport::findMessageBox([&](DWORD p) { return p == program_->pid(); }));
}

TEST_F(OperatorWindowTest, TrayIcon) {
  startProgram(opusConfig());
  click(control(ui::kTrayButtonID));
  ASSERT_TRUE(waitFor([&] { return !IsWindowVisible(main_); })) << "the window did not hide";
  if (!trayIconExists(main_)) {
    auto box = waitForBox(2s);
    GTEST_SKIP() << "this desktop has no notification area"
                 << (box ? ": the program said \"" + box->allText() + "\"" : std::string());
  }

  // Another icon's callback and other pointer messages leave it hidden (sent:
  // each is handled before SendMessageW returns).
  SendMessageW(main_, 0x8050, 2, WM_LBUTTONUP);
  SendMessageW(main_, 0x8050, 1, WM_LBUTTONDOWN);
  SendMessageW(main_, 0x8050, 1, WM_MOUSEMOVE);
  EXPECT_FALSE(IsWindowVisible(main_));
  EXPECT_TRUE(trayIconExists(main_));

  // A button release on the icon brings the window back and takes the icon away.
  PostMessageW(main_, 0x8050, 1, WM_LBUTTONUP);
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(main_) != 0; }));
  EXPECT_FALSE(trayIconExists(main_));

  // The taskbar restarted without its icons: the program adds its icon again.
  click(control(ui::kTrayButtonID));
  ASSERT_TRUE(waitFor([&] { return !IsWindowVisible(main_) && trayIconExists(main_); }));
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = main_;
  nid.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  PostMessageW(main_, taskbarCreated, 0, 0);
  ASSERT_TRUE(waitFor([&] { return trayIconExists(main_); })) << "the icon was not added again";
  EXPECT_FALSE(IsWindowVisible(main_));

  // When the icon cannot be added (here: it is still there), the window comes back.
  PostMessageW(main_, taskbarCreated, 0, 0);
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(main_) != 0; })) << "hidden without an icon";
  EXPECT_FALSE(trayIconExists(main_));

  // Closed while in the tray: no icon left behind.
  click(control(ui::kTrayButtonID));
  ASSERT_TRUE(waitFor([&] { return trayIconExists(main_); }));
  const HWND main = main_;
  ASSERT_TRUE(closeProgram());
  EXPECT_FALSE(trayIconExists(main));
}

// The runtime directory the program extracted, and whether it carries the
// native send libraries (a release runtime: DIVADIR_RUNTIME_DIR at build time).
bool runtimeHasNativeLibraries(const std::vector<fs::path>& runtimeDirs) {
  return runtimeDirs.size() == 1 && fs::exists(runtimeDirs[0] / L"opus.dll") && fs::exists(runtimeDirs[0] / L"srt.dll");
}

TEST_F(OperatorWindowTest, SendFromTheWindow) {
  if (!testsupport::HostProcess::available()) GTEST_SKIP() << "the relay and FFmpeg run on the host, reachable only under Wine";
  if (!fs::exists(testsupport::fromHostPath(DIVADIR_HOST_AUDIO_SERVER)))
    GTEST_SKIP() << DIVADIR_HOST_AUDIO_SERVER << " is missing (build the linux preset)";

  // The local relay on the build's audio server ("localhost", port 8890).
  auto relay = testsupport::HostProcess::start({DIVADIR_HOST_AUDIO_SERVER, "--listen", "127.0.0.1", "--port", "8890"},
                                               "relay");
  ASSERT_TRUE(relay) << relay.error().text;
  const auto relayLog = [&] { return (*relay)->errors(); };
  ASSERT_TRUE((*relay)->waitForError("listening on", 30s)) << relayLog();

  // A 997 Hz tone at -12 dBFS into the sink whose monitor the window captures.
  auto tone = pulse::Playback::start(pulse::kSinkC, tone::sineSamples(997.0, -12.0, 48000));
  ASSERT_TRUE(tone) << tone.error().text;

  startProgram(opusConfig());
  waitForScans();
  const auto inputs = listItems(control(ui::kInputListID));
  const auto monitor = std::find_if(inputs.begin(), inputs.end(), [](const std::string& name) {
    return name.find(pulse::monitorName(pulse::kSinkC)) != std::string::npos;
  });
  ASSERT_NE(monitor, inputs.end()) << "no capture input for " << pulse::monitorName(pulse::kSinkC);
  pick(ui::kInputListID, static_cast<int>(monitor - inputs.begin()));
  ASSERT_TRUE(waitFor([&] { return savedConfig().Input == *monitor; }));

  click(control(ui::kSendConnectID));
  ASSERT_TRUE(waitFor([&] { return enabled(ui::kSendStopID); })) << "the send link did not start";
  EXPECT_FALSE(enabled(ui::kSendConnectID));

  if (runtimeHasNativeLibraries(runtimeDirs())) {
    // The real send: the relay accepts the publisher, the status line turns
    // to "DI VADIR CONECTADO", and FFmpeg reads the tone back.
    ASSERT_TRUE(waitFor([&] { return relayLog().find("accepted publisher \"janela-ida\"") != std::string::npos; }))
        << relayLog();
    EXPECT_TRUE(waitFor([&] { return countNear(captureClient(main_), kSendStatusBox, kConnectedColor) > 30; }))
        << "the send status never showed the connected state";
    // The tone at -12 dBFS lights about 18 of the panel's 24 TX segments
    // (one is 11 x 12 pixels); the panel had been drawn unlit before.
    EXPECT_TRUE(waitFor([&] { return countNear(captureClient(main_), kLcdTxBar, kLcdLitColor) > 10 * 132; }))
        << "the LCD panel's TX bar never lit";
    auto reader = testsupport::HostProcess::start(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
         "srt://127.0.0.1:8890?streamid=read:janela-ida&mode=caller&transtype=live", "-t", "4", "-ac", "1", "-ar",
         "48000", "-f", "s16le", "out.raw"},
        "ffmpeg");
    ASSERT_TRUE(reader) << reader.error().text;
    ASSERT_EQ((*reader)->waitForExit(60s), 0) << (*reader)->errors();
    const auto pcm = tone::readRawPCM((*reader)->folder() / "out.raw");
    ASSERT_TRUE(pcm && pcm->size() > 48000u * 3) << (*reader)->errors();
    const auto mid = tone::window(*pcm, 1.0, 2.0);
    EXPECT_NEAR(tone::measureFrequency(mid), 997.0, 2.0);
    EXPECT_NEAR(tone::rmsDbfs(mid), tone::sineRmsDbfs(-12.0), 3.0);
  } else {
    // Without opus.dll and srt.dll in the runtime (a test build without
    // DIVADIR_RUNTIME_DIR) the link cannot connect: the program shows its
    // failure state, logs why and retries, and no message box appears.
    std::printf("[   NOTE   ] no opus.dll/srt.dll in the runtime archive: checking the program's failure state "
                "instead of a real send\n");
    EXPECT_TRUE(waitFor([&] { return countNear(captureClient(main_), kSendStatusBox, kRetryingColor) > 30; }))
        << "the send status never showed the failure state";
    EXPECT_TRUE(waitFor([&] {
      return fixture::readFile(configDir() / L"divadir.log").find("Envio Opus nativo: ") != std::string::npos;
    })) << fixture::readFile(configDir() / L"divadir.log");
    EXPECT_EQ(relayLog().find("accepted publisher"), std::string::npos) << relayLog();
    EXPECT_FALSE(testsupport::findMessageBox([&](DWORD p) { return p == program_->pid(); }));
  }

  // "Parar": back to state 0.
  click(control(ui::kSendStopID));
  ASSERT_TRUE(waitFor([&] { return enabled(ui::kSendConnectID); }));
  EXPECT_FALSE(enabled(ui::kSendStopID));
  EXPECT_TRUE(waitFor([&] {
    const Pixels p = captureClient(main_);
    return countNear(p, kSendStatusBox, kStoppedColor) > 30 && countNear(p, kSendStatusBox, kRetryingColor) == 0 &&
           countNear(p, kSendStatusBox, kConnectedColor) == 0;
  })) << "the send status did not return to \"Parado\"";
  // The stop clears the send level: the panel draws its bar unlit again.
  EXPECT_TRUE(waitFor([&] { return countNear(captureClient(main_), kLcdTxBar, kLcdLitColor) == 0; }))
      << "the LCD panel's TX bar stayed lit after the stop";
}

// Receive link 1 from the window, with the tests' libVLC stand-in as the
// station's VLC folder (SONVALE_VLC_DIR): "Conectar IP" connects, the status
// line, the VU meter and the LCD panel's RX1 row show it, the chosen output
// plays the tone; "Parar" stops it; closing with the link running exits
// cleanly and removes the runtime directory.
TEST_F(OperatorWindowTest, ReceiveFromTheWindow) {
  if (!testsupport::HostProcess::available()) GTEST_SKIP() << "the relay and FFmpeg run on the host, reachable only under Wine";
  if (!fs::exists(testsupport::fromHostPath(DIVADIR_HOST_AUDIO_SERVER)))
    GTEST_SKIP() << DIVADIR_HOST_AUDIO_SERVER << " is missing (build the linux preset)";
#ifdef DIVADIR_LIBVLC_STANDIN
  const fs::path standin = runnerFolder() / DIVADIR_LIBVLC_STANDIN;
#else
  const fs::path standin;
#endif
  ASSERT_TRUE(fs::exists(standin / L"libvlc.dll"))
      << "no libVLC stand-in beside the runner: configure with DIVADIR_STANDIN_FFMPEG_DIR";

  auto relay = testsupport::HostProcess::start({DIVADIR_HOST_AUDIO_SERVER, "--listen", "127.0.0.1", "--port", "8890"},
                                               "relay");
  ASSERT_TRUE(relay) << relay.error().text;
  const auto relayLog = [&] { return (*relay)->errors(); };
  ASSERT_TRUE((*relay)->waitForError("listening on", 30s)) << relayLog();
  auto publisher = testsupport::HostProcess::start(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "aevalsrc=0.251189*sin(2*PI*997*t):s=48000", "-ac", "1", "-c:a", "aac", "-b:a", "128k", "-f", "mpegts",
       "srt://127.0.0.1:8890?streamid=publish:janela-volta&pkt_size=1316&mode=caller&transtype=live"},
      "ffmpeg", 300s);
  ASSERT_TRUE(publisher) << publisher.error().text;
  ASSERT_TRUE((*relay)->waitForError("accepted publisher \"janela-volta\"", 30s)) << relayLog();

  core::config c = opusConfig();
  c.id(core::LinkId::receive1) = "janela-volta";
  startProgram(c, runnerFolder() / L"DIVadir.exe", L"", standin);
  waitForScans();
  const auto outputs = listItems(control(ui::kOutput1ListID));
  const auto sink = std::find(outputs.begin(), outputs.end(), std::string(pulse::kSinkC));
  ASSERT_NE(sink, outputs.end()) << "no output " << pulse::kSinkC;
  pick(ui::kOutput1ListID, static_cast<int>(sink - outputs.begin()));

  click(control(ui::kRecv1ConnectID));
  ASSERT_TRUE(waitFor([&] { return enabled(ui::kRecv1StopID); })) << "the receive link did not start";
  ASSERT_TRUE(waitFor([&] { return relayLog().find("accepted reader \"janela-volta\"") != std::string::npos; }))
      << relayLog();
  EXPECT_TRUE(waitFor([&] { return countNear(captureClient(main_), kRecv1StatusBox, kConnectedColor) > 30; }))
      << "the receive status never showed the connected state\n"
      << fixture::readFile(configDir() / L"divadir.log");
  // The tone at -12 dBFS lights most of the meter and about 18 of the
  // panel's 24 RX1 segments (one is 11 x 12 pixels).
  EXPECT_TRUE(waitFor([&] { return countNear(captureClient(main_), kRecv1Meter, kVUReceiveColor, 24) > 200; }))
      << "the receive meter never lit";
  EXPECT_TRUE(waitFor([&] { return countNear(captureClient(main_), kLcdRx1Bar, kLcdLitColor) > 10 * 132; }))
      << "the LCD panel's RX1 bar never lit";
  auto heard = pulse::recordMonitor(pulse::kSinkC, 3.5);
  ASSERT_TRUE(heard) << heard.error().text;
  const auto mid = tone::window(*heard, 0.5, 3.0);
  EXPECT_NEAR(tone::medianFrequency(mid), 997.0, 1.0);
  EXPECT_NEAR(tone::medianOverHalfSeconds(mid, [](auto s) { return tone::rmsDbfs(s); }), tone::sineRmsDbfs(-12.0),
              1.0);

  // "Parar": stopped, the meter and the panel's row unlit again.
  click(control(ui::kRecv1StopID));
  ASSERT_TRUE(waitFor([&] { return enabled(ui::kRecv1ConnectID); }));
  EXPECT_TRUE(waitFor([&] {
    const Pixels p = captureClient(main_);
    return countNear(p, kRecv1StatusBox, kStoppedColor) > 30 && countNear(p, kRecv1StatusBox, kConnectedColor) == 0;
  })) << "the receive status did not return to \"Parado\"";
  EXPECT_TRUE(waitFor([&] { return countNear(captureClient(main_), kLcdRx1Bar, kLcdLitColor) == 0; }))
      << "the LCD panel's RX1 bar stayed lit after the stop";
  EXPECT_TRUE(relayLog().find("closed reader \"janela-volta\"") != std::string::npos ||
              waitFor([&] { return relayLog().find("closed reader \"janela-volta\"") != std::string::npos; }))
      << relayLog();

  // Connected again, then the window closed with the link running.
  click(control(ui::kRecv1ConnectID));
  ASSERT_TRUE(waitFor([&] { return countNear(captureClient(main_), kRecv1StatusBox, kConnectedColor) > 30; }));
  ASSERT_EQ(runtimeDirs().size(), 1u);
  const auto code = closeProgram();
  ASSERT_TRUE(code) << "DIVadir.exe did not end";
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(runtimeDirs().empty()) << runtimeDirs()[0];
  EXPECT_EQ(savedConfig().id(core::LinkId::receive1), "janela-volta");
  const std::string log = fixture::readFile(configDir() / L"divadir.log");
  EXPECT_EQ(log.find("Falha na recepção IP"), std::string::npos) << log;
}

TEST_F(OperatorWindowTest, ScreenMatchesTheRenderOfTheSameState) {
  if (!testsupport::HostProcess::available()) GTEST_SKIP() << "divadir-render runs on the host, reachable only under Wine";
  const std::string render = DIVADIR_HOST_BUILD "/bin/divadir-render";
  if (!fs::exists(testsupport::fromHostPath(render))) GTEST_SKIP() << render << " is missing (build the linux preset)";
  startProgram(opusConfig());
  waitForScans();
  // The lists as the render shows them, and a moment for the repaint.
  pick(ui::kOutput1ListID, 0);
  pick(ui::kOutput2ListID, 0);
  std::this_thread::sleep_for(1500ms);
  const Pixels screen = captureClient(main_);

  // The same state drawn with Cairo by the Linux build (the logo is the
  // same drawing the Windows build packs).
  auto drawing = testsupport::runOnHost(
      {render, "--scene", "main", "--codec", "opus", "--bitrate", "96", "--input", "Padrão do sistema", "--output1",
       "Padrão do sistema", "--output2", "Padrão do sistema", "--logo",
       DIVADIR_HOST_BUILD "/generated/runtime_archive/Sonvale-simbolo-HD.png", "--out", "/dev/stdout"},
      "divadir-render", 60s);
  ASSERT_TRUE(drawing) << drawing.error().text;
  ASSERT_EQ(drawing->code, 0) << drawing->errors;
  const fs::path png = dir_ / L"render.png";
  std::ofstream(png, std::ios::binary) << drawing->output;
  auto image = ui::Image::loadPNG(narrow(png.native()));
  ASSERT_TRUE(image) << image.error().text << "\n" << drawing->errors;
  Pixels drawn;
  drawn.width = image->width();
  drawn.height = image->height();
  for (uint32_t px : image->pixels()) drawn.rgb.push_back(px & 0xFFFFFF);

  int compared = 0;
  const double same = sameFraction(screen, drawn, 48, &compared);
  std::printf("[   NOTE   ] window %dx%d, render %dx%d: %.2f %% of %d pixels within 48 per channel\n", screen.width,
              screen.height, drawn.width, drawn.height, same * 100.0, compared);
  EXPECT_GT(compared, 900 * 700);
  // GDI and Cairo agree on 95 % or more of the pixels of the same scene;
  // the rest are glyph edges, smoothed corners and the lists' drop buttons.
  EXPECT_GE(same, 0.95);
}

}  // namespace
