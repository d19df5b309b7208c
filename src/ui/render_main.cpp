// divadir-render: draws the operator window, the settings window, a level
// meter or the LCD panel in a chosen state into a PNG file, with the same
// painting code the program uses. For looking at the interface on a machine
// without a desktop, and for comparing the Linux and Windows drawing.
//
//   divadir-render --scene main|settings|vu|lcd [options] --out FILE.png
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "divadir/build_settings.h"
#include "ui/canvas.h"
#include "ui/lcd_model.h"
#include "ui/lcd_panel.h"
#include "ui/main_paint.h"
#include "ui/settings_paint.h"
#include "ui/view_logic.h"
#include "ui/vu_meter.h"

namespace {

constexpr const char* kUsage =
    "uso: divadir-render --scene main|settings|vu|lcd [opções] --out ARQUIVO.png\n"
    "\n"
    "  --send-state N, --recv1-state N, --recv2-state N\n"
    "                        estado de cada link (0 parado, 1 conectando, 2 conectado,\n"
    "                        3 falha, 4 FFmpeg não iniciou); main, vu\n"
    "  --codec opus|aac      codec de envio (main, lcd)\n"
    "  --bitrate N           taxa de envio em kbit/s (main, lcd)\n"
    "  --rms TX,RX1,RX2      níveis RMS 0..1000 (main, lcd; vu usa o primeiro)\n"
    "  --peak TX,RX1,RX2     níveis de pico 0..1000 (main; vu usa o primeiro)\n"
    "  --rates TX,RX1,RX2    taxas medidas em kb/s (main, lcd)\n"
    "  --meter send|receive  qual medidor (vu; padrão send)\n"
    "  --input T, --output1 T, --output2 T\n"
    "                        textos escolhidos nas três listas (main)\n"
    "  --logo ARQUIVO.png    logotipo (main; sem ele, o ícone)\n"
    "  --icon ARQUIVO.ico    ícone da janela (main)\n"
    "  --codec-index N, --bitrate-index N\n"
    "                        seleção das listas da janela de configurações (settings)\n"
    "  --fonts               mostra as fontes usadas no lugar de Segoe UI e Consolas\n";

struct Options {
  std::string scene;
  std::string out;
  int sendState = 0, recv1State = 0, recv2State = 0;
  std::string codec = "aac";
  long bitrate = 96;
  std::vector<long> rms, peak;
  std::vector<double> rates;
  std::string meter = "send";
  std::string input, output1, output2;
  std::string logo, icon;
  int codecIndex = 0, bitrateIndex = 2;
  bool fonts = false;
};

bool parseLong(std::string_view text, long& out) {
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || errno != 0 || end == nullptr || *end != '\0') return false;
  out = v;
  return true;
}

bool parseDouble(std::string_view text, double& out) {
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || errno != 0 || end == nullptr || *end != '\0') return false;
  out = v;
  return true;
}

template <class T, class Parse>
bool parseList(std::string_view text, std::vector<T>& out, Parse parse) {
  out.clear();
  while (true) {
    const size_t comma = text.find(',');
    T v{};
    if (!parse(text.substr(0, comma), v)) return false;
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out.size() <= 3;
}

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--fonts") {
      o.fonts = true;
      continue;
    }
    if (a == "-h" || a == "--help") return std::nullopt;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "falta o valor de %s\n", argv[i]);
      return std::nullopt;
    }
    const std::string_view v = argv[++i];
    long n = 0;
    bool ok = true;
    if (a == "--scene") {
      o.scene = v;
    } else if (a == "--out") {
      o.out = v;
    } else if (a == "--send-state" || a == "--recv1-state" || a == "--recv2-state") {
      ok = parseLong(v, n);
      (a == "--send-state" ? o.sendState : a == "--recv1-state" ? o.recv1State : o.recv2State) = static_cast<int>(n);
    } else if (a == "--codec") {
      o.codec = v;
    } else if (a == "--bitrate") {
      ok = parseLong(v, o.bitrate);
    } else if (a == "--rms") {
      ok = parseList(v, o.rms, parseLong);
    } else if (a == "--peak") {
      ok = parseList(v, o.peak, parseLong);
    } else if (a == "--rates") {
      ok = parseList(v, o.rates, parseDouble);
    } else if (a == "--meter") {
      o.meter = v;
      ok = v == "send" || v == "receive";
    } else if (a == "--input") {
      o.input = v;
    } else if (a == "--output1") {
      o.output1 = v;
    } else if (a == "--output2") {
      o.output2 = v;
    } else if (a == "--logo") {
      o.logo = v;
    } else if (a == "--icon") {
      o.icon = v;
    } else if (a == "--codec-index" || a == "--bitrate-index") {
      ok = parseLong(v, n);
      (a == "--codec-index" ? o.codecIndex : o.bitrateIndex) = static_cast<int>(n);
    } else {
      std::fprintf(stderr, "opção desconhecida: %s\n", argv[i - 1]);
      return std::nullopt;
    }
    if (!ok) {
      std::fprintf(stderr, "valor inválido para %s: %s\n", argv[i - 1], argv[i]);
      return std::nullopt;
    }
  }
  return o;
}

int32_t at(const std::vector<long>& v, size_t i) { return i < v.size() ? static_cast<int32_t>(v[i]) : 0; }

ui::LcdView lcdView(const Options& o) {
  ui::LcdView view;
  view.codec = ui::displayCodec(false, "", o.codec);
  view.bitrate = ui::shownBitrate(false, 0, o.bitrate);
  for (size_t i = 0; i < 3; ++i) {
    view.levels[i] = at(o.rms, i);
    view.rates[i] = i < o.rates.size() ? o.rates[i] : 0.0;
  }
  return view;
}

int run(const Options& o) {
  if (o.fonts) {
    static constexpr struct {
      ui::FontName font;
      const char* name;
    } kFonts[] = {{ui::FontName::title, "title"},   {ui::FontName::label, "label"},
                  {ui::FontName::small, "small"},   {ui::FontName::smallBold, "smallBold"},
                  {ui::FontName::button, "button"}, {ui::FontName::section, "section"},
                  {ui::FontName::brand, "brand"},   {ui::FontName::lcd, "lcd"}};
    for (const auto& f : kFonts) {
      const ui::FontSpec spec = ui::fontSpec(f.font);
      std::printf("%-10s %s %d px %d -> %s\n", f.name, spec.face, spec.height, spec.weight,
                  ui::resolvedFontFace(f.font).c_str());
    }
    if (o.scene.empty()) return 0;
  }
  if (o.out.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::unique_ptr<ui::BitmapCanvas> canvas;
  if (o.scene == "main") {
    canvas = ui::makeBitmapCanvas(ui::kMainClientWidth, ui::kMainClientHeight);
    if (!canvas) return std::fputs("não foi possível criar a imagem\n", stderr), 1;
    ui::Image logo, icon;
    if (!o.logo.empty()) {
      base::Result<ui::Image> r = ui::Image::loadPNG(o.logo);
      if (!r) return std::fprintf(stderr, "%s\n", r.error().text.c_str()), 1;
      logo = std::move(*r);
    }
    if (!o.icon.empty()) {
      base::Result<ui::Image> r = ui::Image::loadIcon(o.icon, 64);
      if (!r) return std::fprintf(stderr, "%s\n", r.error().text.c_str()), 1;
      icon = std::move(*r);
    }
    ui::MainWindowScene scene;
    scene.view.logo = &logo;
    scene.view.icon = &icon;
    scene.view.sendState = o.sendState;
    scene.view.activeCodec = o.codec;
    scene.view.activeBitrate = o.bitrate;
    scene.view.recvState = {o.recv1State, o.recv2State};
    scene.view.contactPhone = divadir::build::kContactPhone;
    // Buttons as a window with both scans done and the lists chosen shows them.
    const auto running = [](int state) { return state != 0; };
    scene.enables = ui::LinkButtonEnables{!running(o.sendState), running(o.sendState),
                                          !running(o.recv1State), running(o.recv1State),
                                          !running(o.recv2State), running(o.recv2State)};
    scene.inputText = o.input;
    scene.output1Text = o.output1;
    scene.output2Text = o.output2;
    scene.sendMeter = ui::MeterValues{at(o.rms, 0), at(o.peak, 0), o.sendState};
    scene.recv1Meter = ui::MeterValues{at(o.rms, 1), at(o.peak, 1), o.recv1State};
    scene.recv2Meter = ui::MeterValues{at(o.rms, 2), at(o.peak, 2), o.recv2State};
    scene.lcd = lcdView(o);
    if (o.sendState == 2) {
      scene.lcd.codec = ui::displayCodec(true, o.codec, o.codec);
      scene.lcd.bitrate = ui::shownBitrate(true, o.bitrate, o.bitrate);
    }
    ui::paintMainWindowScene(*canvas, scene);
  } else if (o.scene == "settings") {
    canvas = ui::makeBitmapCanvas(ui::kSettingsClientWidth, ui::kSettingsClientHeight);
    if (!canvas) return std::fputs("não foi possível criar a imagem\n", stderr), 1;
    ui::paintSettingsScene(*canvas, ui::SettingsScene{o.codecIndex, o.bitrateIndex});
  } else if (o.scene == "vu") {
    const bool send = o.meter == "send";
    const int width = send ? 878 : 405;
    canvas = ui::makeBitmapCanvas(width, 15);
    if (!canvas) return std::fputs("não foi possível criar a imagem\n", stderr), 1;
    // The meters sit on the button backdrop colour.
    canvas->fillRect(ui::Rect{0, 0, width, 15}, ui::kButtonBackdropColor);
    ui::drawVUMeter(*canvas, 0, 0, width, 15, at(o.rms, 0), at(o.peak, 0), o.sendState, send);
  } else if (o.scene == "lcd") {
    canvas = ui::makeBitmapCanvas(ui::kLcdWidth, ui::kLcdHeight);
    if (!canvas) return std::fputs("não foi possível criar a imagem\n", stderr), 1;
    canvas->fillRect(ui::Rect{0, 0, ui::kLcdWidth, ui::kLcdHeight}, ui::kBackgroundColor);
    ui::paintLCD(*canvas, lcdView(o));
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }

  base::Status saved = canvas->savePNG(o.out);
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().text.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
// Windows hands the narrow main its arguments in the ANSI code page, which
// mangles list names and paths such as "Padrão do sistema"; the wide ones
// are turned into UTF-8 instead (linked with -municode).
int wmain(int argc, wchar_t** wargv) {
  base::Utf8Arguments utf8Args(argc, wargv);
  char** argv = utf8Args.argv();
#else
int main(int argc, char** argv) {
#endif
  std::optional<Options> o = parseArgs(argc, argv);
  if (!o) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const int rc = run(*o);
  ui::releaseTextCaches();
  return rc;
}
