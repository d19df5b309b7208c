// The painting checked at the pixels that matter, on the platform's own
// bitmap canvas: Cairo on Linux, GDI in the Windows runner, so both are held
// to the same probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ui/canvas.h"
#include "ui/lcd_model.h"
#include "ui/lcd_panel.h"
#include "ui/main_paint.h"
#include "ui/settings_paint.h"
#include "ui/vu_meter.h"

namespace ui {
namespace {

std::unique_ptr<BitmapCanvas> canvas(int w, int h) {
  auto c = makeBitmapCanvas(w, h);
  EXPECT_NE(c, nullptr);
  return c;
}

std::string hex(Color c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%06X", static_cast<unsigned>(c.ref));
  return buf;
}

int distance(Color a, Color b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The colour of row `pos` of a vertical gradient `len` rows high, as
// GradientFill computes it from 16-bit channels.
Color gradientAt(Color top, Color bottom, int pos, int len) {
  const auto ch = [&](uint8_t a, uint8_t b) {
    return static_cast<uint8_t>(((a * 257u) * (len - pos) + (b * 257u) * pos) / len >> 8);
  };
  return rgb(ch(top.red(), bottom.red()), ch(top.green(), bottom.green()), ch(top.blue(), bottom.blue()));
}

#define EXPECT_COLOR(canvas, x, y, want)                                                            \
  EXPECT_EQ(hex((canvas).pixel((x), (y))), hex(want)) << "at (" << (x) << ", " << (y) << ")"

#define EXPECT_NEAR_COLOR(canvas, x, y, want, tolerance)                                        \
  EXPECT_LE(distance((canvas).pixel((x), (y)), (want)), (tolerance))                             \
      << "at (" << (x) << ", " << (y) << ") got " << hex((canvas).pixel((x), (y))) << " want " \
      << hex(want)

// Pixels of `r` whose colour is within `tolerance` of `color`.
int countNear(const BitmapCanvas& c, const Rect& r, Color color, int tolerance) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) n += distance(c.pixel(x, y), color) <= tolerance;
  }
  return n;
}

// The first pixel of `r` where the two canvases differ, or "" when none does.
std::string firstDifference(const BitmapCanvas& a, const BitmapCanvas& b, const Rect& r) {
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      if (a.pixel(x, y) != b.pixel(x, y)) {
        return "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + hex(a.pixel(x, y)) + " vs " +
               hex(b.pixel(x, y));
      }
    }
  }
  return "";
}

// Columns of `r` holding at least one pixel that is neither `background` nor `other`.
std::pair<int, int> inkColumns(const BitmapCanvas& c, const Rect& r, Color background, Color other) {
  int first = -1, last = -1;
  for (int x = r.left; x < r.right; ++x) {
    for (int y = r.top; y < r.bottom; ++y) {
      const Color px = c.pixel(x, y);
      if (distance(px, background) > 24 && distance(px, other) > 2) {
        if (first < 0) first = x;
        last = x;
        break;
      }
    }
  }
  return {first, last};
}

Image solidImage(int w, int h, uint32_t argb) {
  return Image(w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h, argb));
}

// ---- main window -------------------------------------------------------------

TEST(PaintMainWindow, BackgroundHeaderPanelsAndRules) {
  auto c = canvas(kMainClientWidth, kMainClientHeight);
  ASSERT_TRUE(c);
  MainWindowView v;
  v.contactPhone = "(11) 5555-0100";
  paint(*c, v);

  EXPECT_COLOR(*c, 3, 3, kBackgroundColor);
  EXPECT_COLOR(*c, 975, 745, kBackgroundColor);
  EXPECT_COLOR(*c, 500, 200, kBackgroundColor);   // under the LCD panel, which draws itself
  EXPECT_COLOR(*c, 373, 50, Color(0xAC7F15));      // header separator
  EXPECT_COLOR(*c, 374, 50, kBackgroundColor);
  EXPECT_COLOR(*c, 600, 102, Color(0x4D3309));     // header rule
  EXPECT_COLOR(*c, 600, 103, kBackgroundColor);
  EXPECT_COLOR(*c, 150, 734, Color(0x916411));     // footer rules
  EXPECT_COLOR(*c, 800, 734, Color(0x916411));

  // Panel bodies: the panel gradient, just inside the top and bottom outlines.
  struct Panel {
    Rect r;
    Point probe;
  };
  const Panel panels[] = {
      {{38, 273, 962, 377}, {500, 365}},  // devices, below the list frames
      {{38, 389, 962, 522}, {200, 430}},  // send, between label and meter
      {{38, 536, 490, 712}, {300, 700}},  // receive 1, below the buttons
      {{510, 536, 962, 712}, {940, 560}}, // receive 2, right of its label
  };
  for (const Panel& p : panels) {
    const Color want = gradientAt(Color(0x311D0A), Color(0x241406), p.probe.y - p.r.top, p.r.height());
    EXPECT_NEAR_COLOR(*c, p.probe.x, p.probe.y, want, 2);
  }
  // A list frame's body.
  EXPECT_NEAR_COLOR(*c, 100, 316, gradientAt(Color(0x37220D), Color(0x301D09), 2, 42), 2);
}

TEST(PaintMainWindow, StatusTextColourPerState) {
  const Color red{0x7B52FF}, amber{0x3ACAFF}, green{0x7AFF39}, grey{0xCFBE9F};
  struct Case {
    int send, recv1, recv2;
    Color sendColor, recv1Color, recv2Color;
  };
  const Case cases[] = {
      {4, 3, 7, red, amber, grey},
      {2, 1, 0, green, amber, grey},
      {0, 2, 3, grey, green, amber},
  };
  const Rect sendBox = Rect::xywh(290, 400, 640, 28);
  const Rect recv1Box = Rect::xywh(61, 578, 405, 46);
  const Rect recv2Box = Rect::xywh(533, 578, 405, 46);
  for (const Case& k : cases) {
    auto c = canvas(kMainClientWidth, kMainClientHeight);
    ASSERT_TRUE(c);
    MainWindowView v;
    v.sendState = k.send;
    v.activeCodec = "opus";
    v.activeBitrate = 128;
    v.recvState[0] = k.recv1;
    v.recvState[1] = k.recv2;
    paint(*c, v);
    const auto check = [&](const Rect& box, Color want, const char* which) {
      EXPECT_GE(countNear(*c, box, want, 40), 20) << which << " wants " << hex(want);
      for (const Color other : {red, amber, green, grey}) {
        if (other != want) {
          EXPECT_EQ(countNear(*c, box, other, 12), 0) << which << " shows " << hex(other);
        }
      }
    };
    check(sendBox, k.sendColor, "send");
    check(recv1Box, k.recv1Color, "receive 1");
    check(recv2Box, k.recv2Color, "receive 2");
  }

  // The failure text wraps to a second line in the narrow receive box and
  // stays on one line in the wide send box.
  auto c = canvas(kMainClientWidth, kMainClientHeight);
  ASSERT_TRUE(c);
  MainWindowView v;
  v.sendState = 4;
  v.recvState[0] = 3;
  paint(*c, v);
  EXPECT_GT(countNear(*c, Rect::xywh(61, 602, 405, 30), amber, 40), 0);
  EXPECT_GT(countNear(*c, Rect::xywh(290, 400, 640, 28), red, 40), 0);
}

TEST(PaintMainWindow, CreditCentredOnFiveHundred) {
  for (const char* phone : {"0800", "+55 (11) 5555-0100 / 5555-0101"}) {
    auto c = canvas(kMainClientWidth, kMainClientHeight);
    ASSERT_TRUE(c);
    MainWindowView v;
    v.contactPhone = phone;
    paint(*c, v);
    const auto [first, last] = inkColumns(*c, Rect{0, 721, kMainClientWidth, 748}, kBackgroundColor,
                                              Color(0x916411));  // the footer rules
    ASSERT_GE(first, 0) << phone;
    EXPECT_NEAR((first + last) / 2.0, 500.0, 4.0) << phone << ": ink from " << first << " to " << last;
  }
}

TEST(PaintMainWindow, LogoOrIconFallback) {
  const Image logo = solidImage(32, 32, 0xFF00C000);  // green
  const Image icon = solidImage(32, 32, 0xFFC00000);  // red
  const Image empty;
  struct Case {
    const Image* logo;
    const Image* icon;
    Color at50;  // (60, 50): inside the logo box (31, 18, 68 x 68) and the icon box (31, 22, 62 x 62)
    bool iconBox;  // only the icon's smaller box is covered
  };
  const Case cases[] = {
      {&logo, &icon, rgb(0, 0xC0, 0), false},
      {&empty, &icon, rgb(0xC0, 0, 0), true},
      {nullptr, &icon, rgb(0xC0, 0, 0), true},
      {nullptr, nullptr, kBackgroundColor, true},
  };
  for (const Case& k : cases) {
    auto c = canvas(kMainClientWidth, kMainClientHeight);
    ASSERT_TRUE(c);
    MainWindowView v;
    v.logo = k.logo;
    v.icon = k.icon;
    paint(*c, v);
    EXPECT_NEAR_COLOR(*c, 60, 50, k.at50, 2);
    if (k.iconBox) {
      EXPECT_COLOR(*c, 60, 19, kBackgroundColor);
      EXPECT_COLOR(*c, 96, 50, kBackgroundColor);
    }
    EXPECT_COLOR(*c, 29, 50, kBackgroundColor);
  }
}

// ---- buttons -------------------------------------------------------------------

TEST(PaintButton, GradientTopAndBottomPerPalette) {
  struct Case {
    const char* name;
    int id;
    uint32_t state;
    uint32_t top, bottom, caption;
  };
  const Case cases[] = {
      {"connect", kSendConnectID, 0, 0x60410E, 0x361D05, 0xFFFAF4},
      {"connect pressed", kRecv1ConnectID, kItemSelected, 0x7C5810, 0x361D05, 0xFFFAF4},
      {"stop", kSendStopID, 0, 0x482F18, 0x301D0C, 0xF6ECE0},
      {"stop pressed", kRecv2StopID, kItemSelected, 0x7C5810, 0x301D0C, 0xF6ECE0},
      {"stop disabled", kRecv1StopID, kItemDisabled, 0x35250F, 0x2A1A0B, 0xA59270},
      {"connect disabled and pressed", kRecv2ConnectID, kItemDisabled | kItemSelected, 0x35250F, 0x2A1A0B,
       0xA59270},
  };
  constexpr int w = 412, h = 50;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = canvas(w, h);
    ASSERT_TRUE(c);
    drawButton(*c, k.id, k.state, Rect{0, 0, w, h});
    EXPECT_COLOR(*c, 0, 0, kButtonBackdropColor);  // outside the rounded outline
    // The body runs from y 3 to 46; its inner outline is on rows 3 and 46.
    EXPECT_NEAR_COLOR(*c, 40, 5, gradientAt(Color(k.top), Color(k.bottom), 2, 44), 2);
    EXPECT_NEAR_COLOR(*c, 40, 44, gradientAt(Color(k.top), Color(k.bottom), 41, 44), 2);
    // The glyph, filled in the caption colour: a square for stop, a triangle otherwise.
    const bool stop = isStopButton(k.id);
    const int gx = (w - (stop ? 64 : 122) - 26) / 2;
    EXPECT_COLOR(*c, stop ? gx + 7 : gx + 4, h / 2, Color(k.caption));
    EXPECT_EQ(buttonColors(k.id, k.state).caption, Color(k.caption));
  }
}

TEST(PaintButton, GearHubKeepsItsColourInEveryState) {
  for (const uint32_t state : {0u, kItemSelected, kItemDisabled}) {
    auto c = canvas(48, 42);
    ASSERT_TRUE(c);
    drawButton(*c, kSettingsButtonID, state, Rect{0, 0, 48, 42});
    EXPECT_COLOR(*c, 24, 21, kGearHubColor) << "state " << state;
    EXPECT_COLOR(*c, 22, 19, kGearHubColor) << "state " << state;
    // A tooth (radius 12 between the two outer vertices at 11.25 and 22.5 degrees).
    EXPECT_COLOR(*c, 35, 24, buttonColors(kSettingsButtonID, state).caption) << "state " << state;
  }
}

TEST(PaintComboItem, BackgroundAndText) {
  struct Case {
    bool selected;
    int index;
    const char* text;
    const char* shown;
    uint32_t back, ink;
  };
  const Case cases[] = {
      {false, -1, "", "Selecione...", 0x321D08, 0xFFF7E8},
      {false, 2, "Microfone (USB)", "Microfone (USB)", 0x321D08, 0xFFF7E8},
      {true, 0, "Padrão do sistema", "Padrão do sistema", 0x5F4510, 0xFFFFFF},
  };
  for (const Case& k : cases) {
    auto got = canvas(406, 30);
    auto want = canvas(406, 30);
    ASSERT_TRUE(got && want);
    drawComboItem(*got, Rect{0, 0, 406, 30}, k.selected, k.index, k.text);
    want->fillRect(Rect{0, 0, 406, 30}, Color(k.back));
    want->drawText(k.shown, Rect{4, 0, 402, 30}, FontName::label, Color(k.ink),
                   kTextVCenter | kTextSingleLine | kTextEndEllipsis);
    EXPECT_COLOR(*got, 1, 1, Color(k.back));
    EXPECT_EQ(firstDifference(*got, *want, Rect{0, 0, 406, 30}), "") << k.shown;
    EXPECT_GT(countNear(*got, Rect{0, 0, 406, 30}, Color(k.ink), 60), 10) << k.shown;
  }
}

// ---- VU meter ----------------------------------------------------------------

TEST(PaintVUMeter, SegmentsZonesAndPeakMarker) {
  struct Case {
    int32_t rms, peak, state;
    bool send;
    int normal, warning, overload;  // lit segments per zone
    int marker;                     // segment of the peak marker, -1 none
  };
  const Case cases[] = {
      {1, 0, 2, true, 1, 0, 0, -1},
      {875, 875, 2, true, 42, 0, 0, 41},
      {876, 900, 2, false, 42, 1, 0, 42},
      {1000, 1000, 2, true, 42, 4, 2, 47},
      {1000, 5000, 2, false, 42, 4, 2, 47},
      {1000, 1000, 3, true, 0, 0, 0, -1},  // not connected: nothing lights
      {0, 0, 2, true, 0, 0, 0, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("rms " + std::to_string(k.rms) + " peak " + std::to_string(k.peak) + " state " +
                 std::to_string(k.state) + (k.send ? " send" : " receive"));
    const int width = k.send ? 878 : 405;
    auto c = canvas(width, 15);
    ASSERT_TRUE(c);
    c->fillRect(Rect{0, 0, width, 15}, kButtonBackdropColor);
    drawVUMeter(*c, 0, 0, width, 15, k.rms, k.peak, k.state, k.send);

    const int w = vuSegmentWidth(width);
    EXPECT_EQ(w, k.send ? 15 : 5);
    const Color normal = k.send ? kVUNormalSend : kVUNormalReceive;
    int normal_ = 0, warning = 0, overload = 0, unlit = 0;
    for (int i = 0; i < kVUSegments; ++i) {
      // The right end of each segment, clear of the peak marker at its left edge.
      const Color px = c->pixel((w + 3) * i + 5 + w - 1, 10);
      ASSERT_EQ(c->pixel((w + 3) * i + 5 + w - 1, 4), px) << "segment " << i << " is not one colour";
      if (px == normal) {
        ++normal_;
        EXPECT_LT(i, 42);
      } else if (px == kVUWarning) {
        ++warning;
        EXPECT_TRUE(i >= 42 && i < 46) << i;
      } else if (px == kVUOverload) {
        ++overload;
        EXPECT_GE(i, 46);
      } else {
        EXPECT_EQ(hex(px), hex(kVUUnlit)) << "segment " << i;
        ++unlit;
      }
      // Gap between segments: trough, not segment colour.
      const Color gap = c->pixel((w + 3) * i + 5 + w + 1, 7);
      EXPECT_TRUE(gap != normal && gap != kVUUnlit && gap != kVUPeak) << "gap after " << i << " " << hex(gap);
    }
    EXPECT_EQ(normal_, k.normal);
    EXPECT_EQ(warning, k.warning);
    EXPECT_EQ(overload, k.overload);
    EXPECT_EQ(unlit, 48 - k.normal - k.warning - k.overload);

    int markers = 0;
    for (int x = 0; x < width; ++x) markers += c->pixel(x, 7) == kVUPeak;
    if (k.marker < 0) {
      EXPECT_EQ(markers, 0);
    } else {
      const int x = (w + 3) * k.marker;
      EXPECT_EQ(markers, 2);
      EXPECT_COLOR(*c, x + 5, 1, kVUPeak);
      EXPECT_COLOR(*c, x + 6, 13, kVUPeak);
      EXPECT_NE(c->pixel(x + 5, 14), kVUPeak);
    }
  }
  // On the send meter the marker for peak 1000 spans x = 851..852.
  auto c = canvas(878, 15);
  ASSERT_TRUE(c);
  drawVUMeter(*c, 0, 0, 878, 15, 1000, 1000, 2, true);
  EXPECT_COLOR(*c, 851, 7, kVUPeak);
  EXPECT_COLOR(*c, 852, 7, kVUPeak);
  EXPECT_COLOR(*c, 853, 7, kVUOverload);
  EXPECT_COLOR(*c, 850, 7, c->pixel(849, 7));
}

// ---- LCD panel -------------------------------------------------------------------

// A panel with only the background and outline, for comparing text boxes.
std::unique_ptr<BitmapCanvas> lcdBackground() {
  auto c = canvas(kLcdWidth, kLcdHeight);
  if (!c) return c;
  c->fillGradient(Rect{0, 0, kLcdWidth, kLcdHeight}, kLcdBackTop, kLcdBackBottom, 9);
  c->drawRoundedOutline(Rect{1, 1, kLcdWidth - 1, kLcdHeight - 1}, kLcdOutline, 2, 9);
  return c;
}

TEST(PaintLCD, BarsAndLevelTexts) {
  LcdView v;
  v.levels = {1, 875, 1000};
  auto c = canvas(kLcdWidth, kLcdHeight);
  ASSERT_TRUE(c);
  paintLCD(*c, v);

  EXPECT_NEAR_COLOR(*c, 10, 40, gradientAt(kLcdBackTop, kLcdBackBottom, 40, kLcdHeight), 2);
  EXPECT_NEAR_COLOR(*c, 860, 130, gradientAt(kLcdBackTop, kLcdBackBottom, 130, kLcdHeight), 2);

  const int lit[] = {1, 21, 24};
  for (int row = 0; row < 3; ++row) {
    const int y = 60 + 25 * row;
    for (int j = 0; j < 24; ++j) {
      const Color want = j < lit[row] ? kLcdText : kLcdUnlit;
      EXPECT_COLOR(*c, 340 + 14 * j, y + 5, want) << "row " << row << " segment " << j;
      EXPECT_COLOR(*c, 350 + 14 * j, y + 16, want) << "row " << row << " segment " << j;
    }
    // Between segments and above them: background.
    EXPECT_NE(c->pixel(352, y + 10), kLcdText);
    EXPECT_NE(c->pixel(345, y + 4), kLcdText);
  }

  // The level texts are the ones the rule gives, drawn in their boxes.
  auto want = lcdBackground();
  ASSERT_TRUE(want);
  const char* texts[] = {"-48 dBFS", "-6 dBFS", "0 dBFS"};
  for (int row = 0; row < 3; ++row) {
    const Rect box = Rect::xywh(705, 60 + 25 * row, 150, 24);
    want->drawText(texts[row], box, FontName::lcd, kLcdText, kTextSingleLine);
    EXPECT_EQ(firstDifference(*c, *want, box), "") << texts[row];
  }
}

TEST(PaintLCD, IdlePanelAndMeasuredRate) {
  // TX counted 12,000 bytes over exactly one second.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LcdModel model([&] { return now; }, {0, 0, 0});
  now += std::chrono::seconds(1);
  ASSERT_TRUE(model.update(LcdReading{{12000, 0, 0}, {0, 0, 0}, 96, "aac"}));
  const LcdView v = model.view("aac", 96);

  auto c = canvas(kLcdWidth, kLcdHeight);
  auto want = lcdBackground();
  ASSERT_TRUE(c && want);
  paintLCD(*c, v);

  const auto same = [&](const char* text, const Rect& box) {
    want->drawText(text, box, FontName::lcd, kLcdText, kTextSingleLine);
    EXPECT_EQ(firstDifference(*c, *want, box), "") << '"' << text << '"';
  };
  same("QUALIDADE TX: AAC 96 kb/s", Rect::xywh(16, 8, 840, 24));
  same("LINK       kb/s              MODULAÇÃO", Rect::xywh(16, 34, 840, 23));
  same("   96.0", Rect::xywh(105, 60, 170, 24));
  same("    0.0", Rect::xywh(105, 85, 170, 24));
  same("-- dBFS", Rect::xywh(705, 110, 150, 24));
  for (int row = 0; row < 3; ++row) {
    for (int j = 0; j < 24; ++j) EXPECT_COLOR(*c, 345 + 14 * j, 71 + 25 * row, kLcdUnlit);
  }
  // A different text does differ: the comparison can see a wrong figure.
  auto other = lcdBackground();
  ASSERT_TRUE(other);
  other->drawText("   69.0", Rect::xywh(105, 60, 170, 24), FontName::lcd, kLcdText, kTextSingleLine);
  EXPECT_NE(firstDifference(*c, *other, Rect::xywh(105, 60, 170, 24)), "");
}

// A window that keeps its last picture of the panel redraws it only when
// sameLcdPicture says the view changed: that must hold pixel for pixel.
TEST(PaintLCD, SamePictureMeansTheSamePixels) {
  LcdView base;
  base.codec = "opus";
  base.bitrate = 96;
  base.rates = {96.04, 0.0, 128.0};
  base.levels = {0, 500, 1000};
  struct Case {
    const char* what;
    LcdView other;
    bool same;
  };
  const auto with = [&](auto change) {
    LcdView v = base;
    change(v);
    return v;
  };
  const Case cases[] = {
      {"the same view", base, true},
      {"a rate that rounds to the same tenth", with([](LcdView& v) { v.rates[0] = 95.96; }), true},
      {"the codec in other letters", with([](LcdView& v) { v.codec = "OPUS"; }), true},
      {"a rate one tenth higher", with([](LcdView& v) { v.rates[2] = 128.1; }), false},
      {"a level one step higher", with([](LcdView& v) { v.levels[1] = 501; }), false},
      {"a level from silence to the first segment", with([](LcdView& v) { v.levels[0] = 1; }), false},
      {"another bit rate", with([](LcdView& v) { v.bitrate = 128; }), false},
      {"another codec", with([](LcdView& v) { v.codec = "aac"; }), false},
  };
  auto first = canvas(kLcdWidth, kLcdHeight);
  ASSERT_TRUE(first);
  paintLCD(*first, base);
  for (const Case& k : cases) {
    EXPECT_EQ(sameLcdPicture(base, k.other), k.same) << k.what;
    EXPECT_EQ(sameLcdPicture(k.other, base), k.same) << k.what;
    auto second = canvas(kLcdWidth, kLcdHeight);
    ASSERT_TRUE(second);
    paintLCD(*second, k.other);
    const std::string diff = firstDifference(*first, *second, Rect{0, 0, kLcdWidth, kLcdHeight});
    EXPECT_EQ(diff.empty(), k.same) << k.what << ": " << diff;
  }
}

// ---- settings window ---------------------------------------------------------------

TEST(PaintSettings, BackgroundFramesAndButtons) {
  auto c = canvas(kSettingsClientWidth, kSettingsClientHeight);
  ASSERT_TRUE(c);
  paintSettingsScene(*c, SettingsScene{1, 3});
  EXPECT_COLOR(*c, 5, 5, kBackgroundColor);
  EXPECT_COLOR(*c, 550, 670, kBackgroundColor);
  for (const int top : {46, 108, 170}) {
    EXPECT_NEAR_COLOR(*c, 522 / 2, top + 40, gradientAt(Color(0x37220D), Color(0x301D09), 40, 42), 2) << top;
  }
  EXPECT_GT(countNear(*c, Rect::xywh(30, 24, 485, 26), kLabelColor, 40), 20);
  EXPECT_GT(countNear(*c, Rect::xywh(30, 538, 485, 23), kHintColor, 40), 10);
  // Salvar and Cancelar use the connect palette.
  EXPECT_NEAR_COLOR(*c, 40, 595, gradientAt(Color(0x60410E), Color(0x361D05), 2, 38), 2);
  EXPECT_NEAR_COLOR(*c, 295, 595, gradientAt(Color(0x60410E), Color(0x361D05), 2, 38), 2);
}

}  // namespace
}  // namespace ui
