// divadir-render: draws the operator window, the settings window, a level
// meter or the LCD panel in a chosen state into a PNG file, with the same
// painting code the program uses. For looking at the interface on a machine
// without a desktop, and for comparing the Linux and Windows drawing.
//
//   divadir-render --scene main|settings|vu|lcd [options] --out FILE.png
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "core/link_id.h"
#include "divadir/build_settings.h"
#include "ui/canvas.h"
#include "ui/lcd_model.h"
#include "ui/lcd_panel.h"
#include "ui/main_paint.h"
#include "ui/settings_paint.h"
#include "ui/view_logic.h"
#include "ui/vu_meter.h"

namespace {

// The per-link options are --recvN-state and --outputN for receive link N,
// and the level lists name the links as the LCD panel does.
std::string receiveStateOption(std::size_t r) { return "--recv" + std::to_string(r + 1) + "-state"; }
std::string outputOption(std::size_t r) { return "--output" + std::to_string(r + 1); }

std::string usageText() {
  std::string states = "--send-state N";
  std::string outputs = "--input T";
  std::string levels;
  for (std::size_t r = 0; r < core::kReceiveLinkCount; ++r) {
    states += ", " + receiveStateOption(r) + " N";
    outputs += ", " + outputOption(r) + " T";
  }
  for (const core::LinkId link : core::kAllLinks) {
    if (!levels.empty()) levels += ',';
    levels += core::linkNames(link).lcd;
  }
  const std::string lists = core::kLinkCount == 3 ? "três" : std::to_string(core::kLinkCount);
  const auto padded = [](std::string option) {
    option.resize(std::max<std::size_t>(option.size() + 1, 22), ' ');
    return option;
  };
  return "uso: divadir-render --scene main|settings|vu|lcd [opções] --out ARQUIVO.png\n"
         "\n"
         "  " + states + "\n"
         "                        estado de cada link (0 parado, 1 conectando, 2 conectado,\n"
         "                        3 falha, 4 FFmpeg não iniciou); main, vu\n"
         "  --codec opus|aac      codec de envio (main, lcd)\n"
         "  --bitrate N           taxa de envio em kbit/s (main, lcd)\n"
         "  " + padded("--rms " + levels) + "níveis RMS 0..1000 (main, lcd; vu usa o primeiro)\n"
         "  " + padded("--peak " + levels) + "níveis de pico 0..1000 (main; vu usa o primeiro)\n"
         "  " + padded("--rates " + levels) + "taxas medidas em kb/s (main, lcd)\n"
         "  --meter send|receive  qual medidor (vu; padrão send)\n"
         "  " + outputs + "\n"
         "                        textos escolhidos nas " + lists + " listas (main)\n"
         "  --logo ARQUIVO.png    logotipo (main; sem ele, o ícone)\n"
         "  --icon ARQUIVO.ico    ícone da janela (main)\n"
         "  --codec-index N, --bitrate-index N\n"
         "                        seleção das listas da janela de configurações (settings)\n"
         "  --fonts               mostra as fontes usadas no lugar de Segoe UI e Consolas\n";
}

void usage() { std::fputs(usageText().c_str(), stderr); }

struct Options {
  std::string scene;
  std::string out;
  // By linkIndex: each link's state and its device list's text.
  std::array<int, core::kLinkCount> state{};
  std::string codec = "aac";
  long bitrate = 96;
  std::vector<long> rms, peak;
  std::vector<double> rates;
  std::string meter = "send";
  std::array<std::string, core::kLinkCount> device;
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
  return out.size() <= core::kLinkCount;
}

// The receive index of a per-receive-link option (`option` one of the
// makers above), or none.
std::optional<std::size_t> receiveIndexOf(std::string_view a, std::string (*option)(std::size_t)) {
  for (std::size_t r = 0; r < core::kReceiveLinkCount; ++r) {
    if (a == option(r)) return r;
  }
  return std::nullopt;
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
    } else if (a == "--send-state") {
      ok = parseLong(v, n);
      o.state[core::linkIndex(core::LinkId::send)] = static_cast<int>(n);
    } else if (const auto r = receiveIndexOf(a, receiveStateOption)) {
      ok = parseLong(v, n);
      o.state[core::linkIndex(core::receiveLink(*r))] = static_cast<int>(n);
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
      o.device[core::linkIndex(core::LinkId::send)] = v;
    } else if (const auto r = receiveIndexOf(a, outputOption)) {
      o.device[core::linkIndex(core::receiveLink(*r))] = v;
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
  for (size_t i = 0; i < core::kLinkCount; ++i) {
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
    usage();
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
    const int sendState = o.state[core::linkIndex(core::LinkId::send)];
    scene.view.sendState = sendState;
    scene.view.activeCodec = o.codec;
    scene.view.activeBitrate = o.bitrate;
    for (std::size_t r = 0; r < core::kReceiveLinkCount; ++r) {
      scene.view.recvState[r] = o.state[core::linkIndex(core::receiveLink(r))];
    }
    scene.view.contactPhone = divadir::build::kContactPhone;
    // Buttons as a window with both scans done and the lists chosen shows them.
    const auto running = [](int state) { return state != 0; };
    for (std::size_t i = 0; i < core::kLinkCount; ++i) {
      scene.enables.links[i] = ui::LinkButtons{!running(o.state[i]), running(o.state[i])};
      scene.meters[i] = ui::MeterValues{at(o.rms, i), at(o.peak, i), o.state[i]};
    }
    scene.deviceText = o.device;
    scene.lcd = lcdView(o);
    if (sendState == 2) {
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
    ui::drawVUMeter(*canvas, 0, 0, width, 15, at(o.rms, 0), at(o.peak, 0), o.state[core::linkIndex(core::LinkId::send)],
                    send);
  } else if (o.scene == "lcd") {
    canvas = ui::makeBitmapCanvas(ui::kLcdWidth, ui::kLcdHeight);
    if (!canvas) return std::fputs("não foi possível criar a imagem\n", stderr), 1;
    canvas->fillRect(ui::Rect{0, 0, ui::kLcdWidth, ui::kLcdHeight}, ui::kBackgroundColor);
    ui::paintLCD(*canvas, lcdView(o));
  } else {
    usage();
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
    usage();
    return 2;
  }
  const int rc = run(*o);
  ui::releaseTextCaches();
  return rc;
}
