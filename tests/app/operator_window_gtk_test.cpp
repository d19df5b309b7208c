// bin/divadir's GTK window driven from outside, as an operator sees it: the
// test starts the program with folders of its own, finds its windows on the
// X display, clicks the real controls and types with xdotool (real pointer
// and key events through XTEST), and reads the screen with ImageMagick's
// import. Links run against the real relay with real sound; FFmpeg reads
// what the window sends and the null sinks' monitors what it plays.
//
// Needs the run's display (DISPLAY, Xvfb under scripts/test) and PulseAudio
// server; each test skips without a display.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/message_box.h"
#include "core/config.h"
#include "support/screen_pixels.h"
#include "support/pulse_fixture.h"
#include "support/raw_http.h"
#include "support/relay_fixture.h"
#include "support/test_folder.h"
#include "support/tone.h"
#include "ui/canvas.h"
#include "ui/controls.h"
#include "ui/main_paint.h"

// Last: Xlib's macros (None, Status, Bool) would reach the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Pixels;
using testsupport::sameFraction;

namespace {

constexpr auto kDeadline = std::chrono::milliseconds(40s);

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = kDeadline) {
  return fixture::waitUntil(pred, limit, 50ms);
}

// Runs a shell command line; its standard output.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string shQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The close box: WM_DELETE_WINDOW, as a window manager sends it.
void sendCloseBox(const std::string& window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<::Window>(std::stoul(window));
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

// ---- the screen ------------------------------------------------------------

Pixels fromImage(const ui::Image& image) {
  Pixels p;
  p.width = image.width();
  p.height = image.height();
  for (uint32_t px : image.pixels()) p.rgb.push_back(px & 0xFFFFFF);
  return p;
}

int countNear(const Pixels& p, const ui::Rect& r, ui::Color color, int tolerance = 40) {
  return testsupport::countNear(p, r.left, r.top, r.right, r.bottom, color, tolerance);
}

constexpr ui::Rect kSendStatusBox = ui::Rect::xywh(290, 400, 640, 28);
constexpr ui::Rect kRecv1StatusBox = ui::Rect::xywh(61, 578, 405, 50);
constexpr ui::Rect kSendMeterBox = ui::Rect::xywh(61, 438, 878, 15);
constexpr ui::Color kStoppedColor{0xCFBE9F};
constexpr ui::Color kConnectedColor{0x7AFF39};

// The centre of a control of a window's table.
std::pair<int, int> centreOf(std::span<const ui::ControlSpec> table, int id) {
  const ui::ControlSpec* c = ui::findControl(table, id);
  return {c->rect.left + c->rect.width() / 2, c->rect.top + std::min(c->rect.height(), 34) / 2};
}

// ---- a session bus with a watcher of the test's own -------------------------

// The desktop side of the status icon: org.kde.StatusNotifierWatcher with a
// host registered, recording every item that registers. Runs its own main
// loop on a thread; `restart` drops and takes its name again, as a panel
// that restarts does.
class Watcher {
 public:
  explicit Watcher(const std::string& address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) return;
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          auto* w = static_cast<Watcher*>(self);
          std::lock_guard lock(w->mu_);
          w->items_.push_back(service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          if (std::string(name) == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    objectID_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
    requestName();
    thread_ = std::jthread([this](std::stop_token stop) {
      GMainContext* ctx = g_main_context_default();
      while (!stop.stop_requested()) g_main_context_iteration(ctx, FALSE), std::this_thread::sleep_for(5ms);
    });
  }
  ~Watcher() {
    thread_ = {};
    if (bus_ != nullptr) {
      g_dbus_connection_unregister_object(bus_, objectID_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
  }

  bool ok() const { return bus_ != nullptr && objectID_ != 0; }

  bool requestName() { return nameCall("RequestName", g_variant_new("(su)", kName, 4u)); }
  bool releaseName() { return nameCall("ReleaseName", g_variant_new("(s)", kName)); }

  std::vector<std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }

  bool hasOwner(const std::string& name) {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean has = FALSE;
    if (r != nullptr) g_variant_get(r, "(b)", &has), g_variant_unref(r);
    return has != FALSE;
  }

  // The item's tool tip title, read as a panel reads it.
  std::string toolTipTitle(const std::string& item) {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (r == nullptr) return {};
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    const gchar* title = "";
    GVariant* pixmaps = nullptr;
    const gchar* icon = nullptr;
    const gchar* body = nullptr;
    g_variant_get(v, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &body);
    std::string out = title;
    g_variant_unref(pixmaps);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  bool activate(const std::string& item) {
    GVariant* r = g_dbus_connection_call_sync(bus_, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                              "Activate", g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  static constexpr const char* kName = "org.kde.StatusNotifierWatcher";

  bool nameCall(const char* method, GVariant* args) {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  unsigned objectID_ = 0;
  std::mutex mu_;
  std::vector<std::string> items_;
  std::jthread thread_;
};

// ---- the program --------------------------------------------------------------

class OperatorWindowGtk : public fixture::FolderTest<pulse::PulseTest> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0' || shell("xdpyinfo >/dev/null 2>&1 && echo ok") != "ok\n")
      GTEST_SKIP() << "no display to show the window on";
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(configDir());
  }

  void TearDown() override {
    closeProgram();
    FolderTest::TearDown();
  }

  fs::path configDir() const { return dir_ / "appdata" / "Sonvale" / "DIVadir"; }
  core::config savedConfig() const { return core::readConfigFile(configDir() / "config.ini"); }
  fs::path exe() const { return fs::path(DIVADIR_BINARY_DIR) / "bin" / "divadir"; }

  void startProgram(const core::config& saved, const std::vector<std::string>& env = {}) {
    core::writeConfigFile(configDir() / "config.ini", saved);
    std::vector<std::string> argv{"env", "LOCALAPPDATA=" + (dir_ / "appdata").string(),
                                  "XDG_CONFIG_HOME=" + (dir_ / "xdg").string(), "TMPDIR=" + (dir_ / "tmp").string(),
                                  "NO_AT_BRIDGE=1"};
    if (env.empty()) argv.push_back("DBUS_SESSION_BUS_ADDRESS=");
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(exe().string());
    auto p = fixture::ChildProcess::start(argv, {.name = "divadir"});
    ASSERT_TRUE(p) << p.error().text;
    program_ = std::move(*p);
    ASSERT_TRUE(waitFor([&] { return !(main_ = windowTitled(ui::kMainWindowTitle)).empty(); }))
        << "no main window\n" << program_->output();
  }

  // The program's visible top-level windows with this title.
  std::vector<std::string> windowsTitled(const std::string& title) {
    std::vector<std::string> ids;
    const std::string out = shell("xdotool search --all --onlyvisible --pid " + std::to_string(program_->pid()) +
                                  " --name " + shQuote("^" + title + "$") + " 2>/dev/null");
    size_t start = 0;
    while (start < out.size()) {
      const size_t end = out.find('\n', start);
      const std::string id = out.substr(start, end - start);
      if (!id.empty()) ids.push_back(id);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return ids;
  }
  std::string windowTitled(const std::string& title) {
    const auto ids = windowsTitled(title);
    return ids.empty() ? std::string() : ids.front();
  }
  bool mainVisible() {
    for (const auto& id : windowsTitled(ui::kMainWindowTitle))
      if (id == main_) return true;
    return false;
  }
  // A message box: a window titled with the caption that is not the main window.
  bool boxShown() {
    for (const auto& id : windowsTitled(ui::kMainWindowTitle))
      if (id != main_) return true;
    return false;
  }

  void click(const std::string& window, std::pair<int, int> at) {
    // No --sync: it waits for a pointer motion that never comes when the
    // pointer is already there.
    shell("xdotool mousemove --window " + window + " " + std::to_string(at.first) + " " +
          std::to_string(at.second) + " click 1");
    std::this_thread::sleep_for(100ms);
  }
  void clickMain(int id) { click(main_, centreOf(ui::mainWindowControls(), id)); }
  void keys(const std::string& window, const std::string& keys) {
    shell("xdotool windowfocus --sync " + window + " 2>/dev/null; xdotool key --delay 30 " + keys);
    std::this_thread::sleep_for(100ms);
  }
  void type(const std::string& text) {
    shell("xdotool type --delay 10 " + shQuote(text));
    std::this_thread::sleep_for(100ms);
  }

  Pixels capture(const std::string& window) {
    const fs::path png = dir_ / "shot.png";
    fs::remove(png);
    shell("import -window " + window + " png:" + shQuote(png.string()) + " 2>/dev/null");
    auto image = ui::Image::loadPNG(png.string());
    return image ? fromImage(*image) : Pixels{};
  }

  // The close box: the window saves, stops its links and the program ends.
  std::optional<fixture::ExitStatus> closeProgram() {
    if (!program_) return std::nullopt;
    if (!main_.empty() && program_->running()) sendCloseBox(main_);
    auto end = program_->waitForExit(30s);
    if (!end) program_->stop();
    program_.reset();
    main_.clear();
    return end;
  }

  std::unique_ptr<fixture::ChildProcess> program_;
  std::string main_;
};

core::config opusConfig() {
  core::config c;
  c.Codec = "opus";
  c.Bitrate = 96;
  c.LatencyMS = 300;
  c.Input = "Padrão do sistema";
  c.output(core::LinkId::receive1) = "Padrão do sistema";
  c.output(core::LinkId::receive2) = "Padrão do sistema";
  c.id(core::LinkId::send) = "janela-ida";
  return c;
}

// The window as it shows the links' state against divadir-render of the
// same state: within 48 per channel on 95 % of the pixels, the bar the GDI
// window meets against the same Cairo drawing.
void expectScreenMatchesRender(const Pixels& screen, const fs::path& drawn, double* same) {
  auto image = ui::Image::loadPNG(drawn.string());
  ASSERT_TRUE(image) << image.error().text;
  int compared = 0;
  *same = sameFraction(screen, fromImage(*image), 48, &compared);
  EXPECT_EQ(screen.width, ui::kMainClientWidth);
  EXPECT_EQ(screen.height, ui::kMainClientHeight);
  EXPECT_GT(compared, 900 * 700);
}

TEST_F(OperatorWindowGtk, ScreenAndLinksFromTheButtons) {
  auto relay = fixture::RelayProcess::start({.address = "127.0.0.1"});
  ASSERT_TRUE(relay) << relay.error().text;
  // What the window sends: a 997 Hz tone at -12 dBFS on sonvale_c, captured
  // from its monitor. What it receives: FFmpeg publishes 440 Hz at -12 dBFS
  // as "janela-volta", which receive link 1 plays into sonvale_d.
  auto tone = pulse::Playback::start(pulse::kSinkC, tone::sineSamples(997.0, -12.0, 48000));
  ASSERT_TRUE(tone) << tone.error().text;
  auto publisher = fixture::ChildProcess::start(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "aevalsrc=0.2512*sin(2*PI*440*t):s=48000", "-ac", "1", "-c:a", "aac", "-b:a", "96k", "-f", "mpegts",
       (*relay)->url("publish:janela-volta") + "&mode=caller&transtype=live"},
      {.name = "ffmpeg-publisher"});
  ASSERT_TRUE(publisher) << publisher.error().text;

  core::config c = opusConfig();
  c.Input = pulse::monitorName(pulse::kSinkC);
  c.id(core::LinkId::receive1) = "janela-volta";
  c.output(core::LinkId::receive1) = pulse::kSinkD;
  startProgram(c);

  // Once both scans are in, the window shows what the render draws of the
  // same state: links stopped, the three lists' choices.
  const fs::path drawn = dir_ / "render.png";
  const std::string render =
      shQuote((fs::path(DIVADIR_BINARY_DIR) / "bin" / "divadir-render").string()) +
      " --scene main --codec opus --bitrate 96 --input " + shQuote(c.Input) + " --output1 " + shQuote(c.output(core::LinkId::receive1)) +
      " --output2 " + shQuote(c.output(core::LinkId::receive2)) + " --logo " +
      shQuote(std::string(DIVADIR_BINARY_DIR) + "/generated/runtime_archive/Sonvale-simbolo-HD.png") + " --out " +
      shQuote(drawn.string()) + " && echo ok";
  ASSERT_EQ(shell(render), "ok\n");
  double same = 0;
  Pixels screen;
  waitFor([&] {
    screen = capture(main_);
    expectScreenMatchesRender(screen, drawn, &same);
    return same >= 0.95;
  }, 20s);
  std::printf("[   NOTE   ] window %dx%d against the render: %.2f %% of the pixels within 48 per channel\n",
              screen.width, screen.height, same * 100.0);
  EXPECT_GE(same, 0.95);
  EXPECT_GT(countNear(screen, kSendStatusBox, kStoppedColor), 30);
  EXPECT_EQ(countNear(screen, kSendMeterBox, ui::Color{0xFAE526}), 0);

  // "Conectar IP" of the send link, once the input scan has enabled it.
  ASSERT_TRUE(waitFor([&] {
    clickMain(ui::kSendConnectID);
    return (*relay)->countLines("accepted publisher \"janela-ida\"") > 0;
  })) << (*relay)->output();
  clickMain(ui::kRecv1ConnectID);

  EXPECT_TRUE(waitFor([&] {
    const Pixels p = capture(main_);
    return countNear(p, kSendStatusBox, kConnectedColor) > 30 && countNear(p, kRecv1StatusBox, kConnectedColor) > 30 &&
           countNear(p, kSendMeterBox, ui::Color{0xFAE526}) > 20;
  })) << "the states and the send meter did not show the running links";

  // A decoder of its own reads what the window sends.
  const fs::path raw = dir_ / "sent.raw";
  auto reader = fixture::ChildProcess::start(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
       (*relay)->url("read:janela-ida") + "&mode=caller&transtype=live", "-t", "4", "-ac", "1", "-ar", "48000", "-f",
       "s16le", "-y", raw.string()},
      {.name = "ffmpeg-reader"});
  ASSERT_TRUE(reader) << reader.error().text;
  // The monitor of sonvale_d carries what receive link 1 plays.
  auto played = pulse::Recording::start(pulse::kSinkD);
  ASSERT_TRUE(played) << played.error().text;
  ASSERT_TRUE((*reader)->waitForExit(60s).has_value());
  const auto heard = (*played)->stop();
  const auto pcm = tone::readRawPCM(raw);
  ASSERT_TRUE(pcm && pcm->size() > 48000u * 3) << (*reader)->output();
  const auto mid = tone::window(*pcm, 1.0, 2.0);
  EXPECT_NEAR(tone::measureFrequency(mid), 997.0, 2.0);
  EXPECT_NEAR(tone::rmsDbfs(mid), tone::sineRmsDbfs(-12.0), 3.0);
  ASSERT_GT(heard.size(), 48000u * 3);
  const auto out = tone::window(heard, 2.0, 1.0);
  EXPECT_NEAR(tone::measureFrequency(out), 440.0, 2.0);
  EXPECT_NEAR(tone::rmsDbfs(out), tone::sineRmsDbfs(-12.0), 3.0);

  // "Parar" of both: the states go back to "Parado" and the meters go dark.
  clickMain(ui::kSendStopID);
  clickMain(ui::kRecv1StopID);
  EXPECT_TRUE(waitFor([&] {
    const Pixels p = capture(main_);
    return countNear(p, kSendStatusBox, kStoppedColor) > 30 && countNear(p, kSendStatusBox, kConnectedColor) == 0 &&
           countNear(p, kRecv1StatusBox, kConnectedColor) == 0 && countNear(p, kSendMeterBox, ui::Color{0xFAE526}) == 0;
  })) << "the links did not show as stopped";
  // The relay saw both links go.
  EXPECT_TRUE(waitFor([&] {
    return (*relay)->countLines("closed publisher \"janela-ida\"") > 0 &&
           (*relay)->countLines("closed reader \"janela-volta\"") > 0;
  }))
      << (*relay)->output();
}

TEST_F(OperatorWindowGtk, SettingsThroughTheKeyboard) {
  startProgram(opusConfig());
  const auto settings = ui::settingsWindowControls();
  const auto openSettings = [&] {
    std::string s;
    clickMain(ui::kSettingsButtonID);
    EXPECT_TRUE(waitFor([&] { return !(s = windowTitled(ui::kSettingsWindowTitle)).empty(); })) << "no settings window";
    return s;
  };
  const auto dismissBox = [&] {
    EXPECT_TRUE(waitFor([&] { return boxShown(); }, 10s)) << "no message box";
    for (const auto& id : windowsTitled(ui::kMainWindowTitle))
      if (id != main_) keys(id, "Escape");
    EXPECT_TRUE(waitFor([&] { return !boxShown(); }, 10s));
  };
  const auto field = [&](const std::string& s, int id, const std::string& text) {
    click(s, centreOf(settings, id));
    keys(s, "ctrl+a BackSpace");
    type(text);
  };

  std::string s = openSettings();
  ASSERT_FALSE(s.empty());
  // Escape closes without saving.
  field(s, ui::kSettingsSendIDID, "outro");
  keys(s, "Escape");
  ASSERT_TRUE(waitFor([&] { return windowTitled(ui::kSettingsWindowTitle).empty(); }));
  EXPECT_EQ(savedConfig().id(core::LinkId::send), "janela-ida");

  s = openSettings();
  // The validation order: an ID with a space inside, then the same ID both
  // ways, then the latency; each refused with its box, the window open.
  field(s, ui::kSettingsSendIDID, "com espaco");
  keys(s, "Return");
  dismissBox();
  field(s, ui::kSettingsSendIDID, "  ida-1  ");
  keys(s, "Tab");
  type("ida-1");  // Tab went to the receive 1 field
  keys(s, "Return");
  dismissBox();
  field(s, ui::kSettingsRecv1IDID, "volta-1");
  field(s, ui::kLatencyFieldID, "0");
  keys(s, "Return");
  dismissBox();
  EXPECT_FALSE(windowTitled(ui::kSettingsWindowTitle).empty());
  EXPECT_EQ(savedConfig().id(core::LinkId::send), "janela-ida");
  // The latency field takes digits only: "4x2" arrives as "42".
  field(s, ui::kLatencyFieldID, "4x2");
  click(s, centreOf(settings, ui::kStartWindowsBoxID));
  keys(s, "Return");
  ASSERT_TRUE(waitFor([&] { return windowTitled(ui::kSettingsWindowTitle).empty(); })) << "the settings did not close";
  const core::config saved = savedConfig();
  EXPECT_EQ(saved.id(core::LinkId::send), "ida-1");
  EXPECT_EQ(saved.id(core::LinkId::receive1), "volta-1");
  EXPECT_EQ(saved.LatencyMS, 42);
  EXPECT_TRUE(saved.StartWindows);
  // The log-on entry: the quoted executable and "--startup".
  const std::string entry = fixture::readFile(dir_ / "xdg" / "autostart" / "sonvale-divadir.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + fs::canonical(exe()).string() + "\" --startup\n"), std::string::npos) << entry;

  // "Atualizações" answers with a box (the package manager brings updates)
  // and the settings stay open.
  s = openSettings();
  click(s, centreOf(settings, ui::kUpdatesButtonID));
  std::string notice;
  ASSERT_TRUE(waitFor([&] { return !(notice = windowTitled("Atualizações - Sonvale")).empty(); }, 10s))
      << "no update notice";
  keys(notice, "Escape");
  EXPECT_TRUE(waitFor([&] { return windowTitled("Atualizações - Sonvale").empty(); }, 10s));
  EXPECT_FALSE(windowTitled(ui::kSettingsWindowTitle).empty());
  // Unticking the box and saving removes the entry again.
  click(s, centreOf(settings, ui::kStartWindowsBoxID));
  click(s, centreOf(settings, ui::kSaveButtonID));
  ASSERT_TRUE(waitFor([&] { return windowTitled(ui::kSettingsWindowTitle).empty(); }));
  EXPECT_FALSE(fs::exists(dir_ / "xdg" / "autostart" / "sonvale-divadir.desktop"));
}

TEST_F(OperatorWindowGtk, AutoConnectOnceAfterTheScans) {
  auto relay = fixture::RelayProcess::start({.address = "127.0.0.1"});
  ASSERT_TRUE(relay) << relay.error().text;
  auto tone = pulse::Playback::start(pulse::kSinkC, tone::sineSamples(997.0, -12.0, 48000));
  ASSERT_TRUE(tone) << tone.error().text;
  core::config c = opusConfig();
  c.Input = pulse::monitorName(pulse::kSinkC);
  c.id(core::LinkId::send) = "auto-ida";
  c.AutoConnect = true;
  c.autoStart(core::LinkId::send) = true;
  c.StatusAddress = "127.0.0.1:0";  // the window program serves its status too
  startProgram(c);
  ASSERT_TRUE(waitFor([&] { return (*relay)->countLines("accepted publisher \"auto-ida\"") > 0; }))
      << (*relay)->output();
  const std::string log = fixture::readFile(configDir() / "divadir.log");
  const size_t at = log.find("Servidor de status na porta ");
  ASSERT_NE(at, std::string::npos) << log;
  const auto port = static_cast<uint16_t>(std::atoi(log.c_str() + at + 28));
  nlohmann::json status;
  ASSERT_TRUE(waitFor([&] {
    const auto r = fixture::httpGet("127.0.0.1", port, "/status");
    if (!r || r->status != 200) return false;
    status = nlohmann::json::parse(r->body);
    return status["links"][0]["state"] == 2;
  })) << status.dump();
  EXPECT_EQ(status["links"][0]["id"], "auto-ida");
  // "Parar": the automatic connection is not tried again.
  clickMain(ui::kSendStopID);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ((*relay)->countLines("accepted publisher \"auto-ida\""), 1u) << (*relay)->output();
}

// The runtime archive cannot be extracted (here: the temporary folder does
// not exist). Started from the desktop's menu the program has no terminal
// for its standard error, so the message comes in a dialog as well, which
// waits for the operator; closing it ends the program.
TEST_F(OperatorWindowGtk, AFailedExtractionIsShownInADialog) {
  auto p = fixture::ChildProcess::start({"env", "TMPDIR=" + (dir_ / "nao-existe").string(), "NO_AT_BRIDGE=1",
                                         "DBUS_SESSION_BUS_ADDRESS=", exe().string()},
                                        {.name = "divadir"});
  ASSERT_TRUE(p) << p.error().text;
  program_ = std::move(*p);
  std::string box;
  ASSERT_TRUE(waitFor([&] { return !(box = windowTitled(app::kMessageCaption)).empty(); }))
      << "no dialog\n" << program_->output();
  const auto said = program_->waitForLine("DI Vadir Sonvale: Falha ao preparar os componentes do DI Vadir: ", 10s);
  ASSERT_TRUE(said) << program_->output();
  EXPECT_NE(said->find("nao-existe"), std::string::npos) << *said;
  // A dialog with the text in it: a box of a few hundred pixels, not an
  // empty frame.
  const std::string geometry = shell("xdotool getwindowgeometry " + box);
  int width = 0, height = 0;
  const auto at = geometry.find("Geometry: ");
  ASSERT_NE(at, std::string::npos) << geometry;
  ASSERT_EQ(std::sscanf(geometry.c_str() + at, "Geometry: %dx%d", &width, &height), 2) << geometry;
  EXPECT_GT(width, 200) << geometry;
  EXPECT_GT(height, 60) << geometry;
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(program_->running()) << "the dialog did not wait for the operator";

  keys(box, "Return");
  const auto end = program_->waitForExit(30s);
  ASSERT_TRUE(end) << "the dialog did not close\n" << program_->output();
  EXPECT_TRUE(end->cleanExit()) << end->describe();
  program_.reset();
}

TEST_F(OperatorWindowGtk, StatusIconOnTheSessionBus) {
  auto bus = fixture::ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--print-address=2"},
                                          {.name = "dbus-daemon"});
  ASSERT_TRUE(bus) << bus.error().text;
  const auto address = (*bus)->waitForLine("unix:", 10s);
  ASSERT_TRUE(address) << (*bus)->output();

  startProgram(opusConfig(), {"DBUS_SESSION_BUS_ADDRESS=" + *address});
  // No watcher yet: the tray button says the icon cannot be added and the
  // window stays.
  clickMain(ui::kTrayButtonID);
  EXPECT_TRUE(waitFor([&] { return boxShown(); }, 10s)) << "no message box";
  EXPECT_TRUE(mainVisible());
  for (const auto& id : windowsTitled(ui::kMainWindowTitle))
    if (id != main_) keys(id, "Escape");
  ASSERT_TRUE(waitFor([&] { return !boxShown(); }, 10s));

  Watcher watcher(*address);
  ASSERT_TRUE(watcher.ok());
  clickMain(ui::kTrayButtonID);
  ASSERT_TRUE(waitFor([&] { return watcher.items().size() == 1; })) << "the icon did not register";
  EXPECT_TRUE(waitFor([&] { return !mainVisible(); })) << "the window did not hide";
  const std::string item = watcher.items()[0];
  EXPECT_EQ(watcher.toolTipTitle(item), "DI Vadir Sonvale");

  // The panel restarts: the icon registers again, the window stays hidden.
  ASSERT_TRUE(watcher.releaseName());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(watcher.requestName());
  ASSERT_TRUE(waitFor([&] { return watcher.items().size() == 2; })) << "the icon did not register again";
  const std::string again = watcher.items()[1];
  EXPECT_FALSE(mainVisible());

  // A click on the icon brings the window back and takes the icon away.
  ASSERT_TRUE(watcher.activate(again));
  EXPECT_TRUE(waitFor([&] { return mainVisible(); })) << "the window did not come back";
  EXPECT_TRUE(waitFor([&] { return !watcher.hasOwner(again); }));
  const auto end = closeProgram();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->cleanExit()) << end->describe();
}

}  // namespace
