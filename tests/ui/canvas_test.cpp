// The canvas primitives, checked at the pixels that matter.
//
// This file builds on both platforms: natively it draws through Cairo, in
// the Windows runner (under Wine) through GDI into a DIB section. The same
// expectations hold for both, so passing on both is what shows that the two
// canvases draw alike (paint_test does the same for the painted scenes).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ui/canvas.h"

#ifdef _WIN32
#include <windows.h>
#undef near  // windows.h's old pointer qualifiers; this file has a near()
#undef far

#include "ui/canvas_win.h"
#endif

namespace ui {
namespace {

std::string hex(Color c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%06X", static_cast<unsigned>(c.ref));
  return buf;
}

::testing::AssertionResult near(Color actual, Color expected, int tolerance) {
  const int dr = std::abs(actual.red() - expected.red());
  const int dg = std::abs(actual.green() - expected.green());
  const int db = std::abs(actual.blue() - expected.blue());
  if (dr <= tolerance && dg <= tolerance && db <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << hex(actual) << ", want " << hex(expected) << " ±" << tolerance;
}

// GradientFill's vertical colour for row `pos` of `len` rows.
Color gradientAt(Color top, Color bottom, int pos, int len) {
  const auto ch = [&](uint8_t a, uint8_t b) {
    return static_cast<uint8_t>(((a * 257u * (len - pos) + b * 257u * pos) / len) >> 8);
  };
  return rgb(ch(top.red(), bottom.red()), ch(top.green(), bottom.green()), ch(top.blue(), bottom.blue()));
}

// The bounding box of every pixel in `area` that is not `background`;
// empty (all zero) when there is none.
Rect ink(const BitmapCanvas& c, const Rect& area, Color background) {
  Rect box{area.right, area.bottom, area.left, area.top};
  bool any = false;
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x)
      if (c.pixel(x, y) != background) {
        any = true;
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x + 1);
        box.bottom = std::max(box.bottom, y + 1);
      }
  return any ? box : Rect{};
}

std::unique_ptr<BitmapCanvas> canvas(int w, int h, Color fill) {
  auto c = makeBitmapCanvas(w, h);
  if (c) c->fillRect(Rect{0, 0, w, h}, fill);
  return c;
}

// A file name in the temporary folder that no parallel run shares.
std::filesystem::path tempFile(const std::string& name) {
  static const std::string tag = std::to_string(std::random_device{}());
  return std::filesystem::temp_directory_path() / ("divadir-canvas-" + tag + "-" + name);
}

// Pango keeps a font map for the whole process; it is let go at the end so
// the leak checker sees only what the code under test holds.
class TextCacheRelease : public ::testing::Environment {
 public:
  void TearDown() override { releaseTextCaches(); }
};
const auto* const kTextCacheRelease = ::testing::AddGlobalTestEnvironment(new TextCacheRelease);

// ---- primitives ------------------------------------------------------------

TEST(BitmapCanvas, StartsBlackAndRefusesEmptySizes) {
  auto c = makeBitmapCanvas(4, 3);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width(), 4);
  EXPECT_EQ(c->height(), 3);
  EXPECT_EQ(c->pixel(3, 2), Color(0));
  EXPECT_EQ(makeBitmapCanvas(0, 5), nullptr);
  EXPECT_EQ(makeBitmapCanvas(5, -1), nullptr);
}

TEST(Canvas, FillRectCoversRightAndBottomExclusive) {
  auto c = canvas(20, 20, 0x000000);
  ASSERT_TRUE(c);
  c->fillRect(Rect{5, 6, 9, 11}, rgb(10, 200, 30));
  struct Probe {
    int x, y;
    bool inside;
  } probes[] = {{5, 6, true}, {8, 10, true}, {9, 10, false}, {8, 11, false}, {4, 6, false}, {5, 5, false}};
  for (const Probe& p : probes)
    EXPECT_EQ(c->pixel(p.x, p.y), p.inside ? rgb(10, 200, 30) : Color(0)) << p.x << "," << p.y;
  // Colour order: red is the low byte of a COLORREF.
  EXPECT_EQ(rgb(10, 200, 30), Color(0x1EC80A));
}

TEST(Canvas, GradientRowsAndRoundedClip) {
  struct Case {
    Color top, bottom;
    Rect r;
    int corner;
  } cases[] = {
      {0x311D0A, 0x241406, Rect{10, 10, 210, 114}, 18},  // a panel
      {0x60410E, 0x361D05, Rect{3, 3, 409, 47}, 11},      // a button body
      {0xDEC6B2, 0xCDAB90, Rect{0, 0, 300, 144}, 9},      // the LCD background
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(hex(k.top) + "->" + hex(k.bottom));
    auto c = canvas(k.r.right + 10, k.r.bottom + 10, 0xFF00FF);
    ASSERT_TRUE(c);
    c->fillGradient(k.r, k.top, k.bottom, k.corner);
    const int cx = (k.r.left + k.r.right) / 2;
    const int len = k.r.height();
    for (int pos : {1, len / 3, len / 2, len - 2})
      EXPECT_TRUE(near(c->pixel(cx, k.r.top + pos), gradientAt(k.top, k.bottom, pos, len), 1)) << "row " << pos;
    // The corners are cut off; the middle of each edge is not.
    EXPECT_EQ(c->pixel(k.r.left, k.r.top), Color(0xFF00FF));
    EXPECT_EQ(c->pixel(k.r.right - 1, k.r.bottom - 1), Color(0xFF00FF));
    EXPECT_NE(c->pixel(k.r.left + 1, (k.r.top + k.r.bottom) / 2), Color(0xFF00FF));
    EXPECT_EQ(c->pixel(k.r.right + 1, (k.r.top + k.r.bottom) / 2), Color(0xFF00FF));
  }
}

TEST(Canvas, RoundedOutlineLeavesTheInsideAlone) {
  for (int pen : {1, 2}) {
    SCOPED_TRACE(pen);
    auto c = canvas(100, 60, 0x102030);
    ASSERT_TRUE(c);
    c->drawRoundedOutline(Rect{10, 10, 90, 50}, 0x694230, pen, 18);
    EXPECT_TRUE(near(c->pixel(50, 10), 0x694230, 8));  // top edge
    EXPECT_TRUE(near(c->pixel(10, 30), 0x694230, 8));  // left edge
    EXPECT_TRUE(near(c->pixel(89, 30), 0x694230, 8));  // right edge, last column inside
    EXPECT_EQ(c->pixel(50, 30), Color(0x102030));      // no fill
    EXPECT_EQ(c->pixel(50, 54), Color(0x102030));
    EXPECT_EQ(c->pixel(10, 10), Color(0x102030));      // rounded corner
  }
}

TEST(Canvas, PolygonAndEllipseFillWithoutOutline) {
  auto c = canvas(60, 60, 0x000000);
  ASSERT_TRUE(c);
  const Point triangle[] = {{10, 10}, {10, 42}, {40, 26}};  // the connect glyph, doubled
  c->fillPolygon(triangle, 0xFFFAF4);
  EXPECT_EQ(c->pixel(20, 26), Color(0xFFFAF4));
  EXPECT_EQ(c->pixel(38, 12), Color(0));
  EXPECT_EQ(c->pixel(5, 26), Color(0));
  c->fillEllipse(Rect{40, 40, 56, 56}, 0x60410E);
  EXPECT_EQ(c->pixel(48, 48), Color(0x60410E));
  EXPECT_EQ(c->pixel(41, 41), Color(0));
}

TEST(Canvas, CopyFromPlacesTheSourceAtItsOffset) {
  auto big = canvas(40, 30, 0x111111);
  auto small = canvas(10, 5, 0x00FF00);
  ASSERT_TRUE(big && small);
  small->fillRect(Rect{9, 4, 10, 5}, 0x0000FF);
  big->copyFrom(*small, 20, 12);
  EXPECT_EQ(big->pixel(20, 12), Color(0x00FF00));
  EXPECT_EQ(big->pixel(29, 16), Color(0x0000FF));
  EXPECT_EQ(big->pixel(30, 16), Color(0x111111));
  EXPECT_EQ(big->pixel(19, 12), Color(0x111111));
}

// ---- text ------------------------------------------------------------------

TEST(CanvasText, EveryFontDrawsAndMeasures) {
  const FontName fonts[] = {FontName::title,  FontName::label,   FontName::small, FontName::smallBold,
                            FontName::button, FontName::section, FontName::brand, FontName::lcd};
  auto c = canvas(400, 60, 0x190D04);
  ASSERT_TRUE(c);
  for (FontName f : fonts) {
    SCOPED_TRACE(fontSpec(f).height);
    c->fillRect(Rect{0, 0, 400, 60}, 0x190D04);
    const Rect box = Rect::xywh(10, 5, 380, 50);
    c->drawText("RECEPÇÃO Sonvale", box, f, 0xFFF7EF, kTextVCenter | kTextSingleLine);
    const Rect drawn = ink(*c, Rect{0, 0, 400, 60}, 0x190D04);
    ASSERT_GT(drawn.width(), 0) << "nothing drawn";
    const Rect m = c->measureText("RECEPÇÃO Sonvale", f);
    EXPECT_EQ(m.left, 0);
    EXPECT_EQ(m.top, 0);
    // A line is a little taller than the character height, as tmHeight is.
    const int h = fontSpec(f).height;
    EXPECT_GE(m.height(), h);
    EXPECT_LE(m.height(), h * 2);
    // The ink sits inside the measured width, give or take a pixel of overhang.
    EXPECT_LE(drawn.width(), m.width() + 2);
    EXPECT_GE(drawn.width(), m.width() * 3 / 4);
  }
}

#ifdef _WIN32
// A canvas keeps its font selected from one text to the next; the context
// it was given gets its own font back when the canvas ends, so it never
// holds one of the fonts the canvas deletes.
TEST(CanvasText, GdiCanvasGivesTheContextItsFontBack) {
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  const HGDIOBJ before = GetCurrentObject(dc, OBJ_FONT);
  {
    auto c = makeGdiCanvas(dc);
    const Rect box = Rect::xywh(0, 0, 100, 30);
    c->drawText("TX", box, FontName::lcd, 0xFFFFFF, kTextSingleLine);
    EXPECT_NE(GetCurrentObject(dc, OBJ_FONT), before);
    c->drawText("RX1", box, FontName::label, 0xFFFFFF, kTextSingleLine);
    c->drawText("RX2", box, FontName::label, 0xFFFFFF, kTextSingleLine);
  }
  EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), before);
  DeleteDC(dc);
}
#endif

TEST(CanvasText, MeasuredWidthsAddUp) {
  auto c = makeBitmapCanvas(10, 10);
  ASSERT_TRUE(c);
  const int a = c->measureText("Desenvolvido por ", FontName::small).width();
  const int b = c->measureText("Sonvale Serviços", FontName::smallBold).width();
  EXPECT_GT(a, 60);
  EXPECT_GT(b, 60);
  EXPECT_LT(a + b, 400);
  const int whole = c->measureText("Desenvolvido por Desenvolvido por ", FontName::small).width();
  EXPECT_NEAR(whole, 2 * a, 2);
  EXPECT_EQ(c->measureText("", FontName::small).width(), 0);
}

TEST(CanvasText, LcdFontHasConsolasPitch) {
  // The panel's column header lines up with its rows only at Consolas'
  // advance of 11 pixels at 20 pixels high.
  auto c = makeBitmapCanvas(10, 10);
  ASSERT_TRUE(c);
  const int w = c->measureText("0123456789LINK      ", FontName::lcd).width();
  EXPECT_NEAR(w, 20 * 11, 4);
}

TEST(CanvasText, AlignmentFlags) {
  const Color bg = 0x000000;
  const Rect box = Rect::xywh(20, 10, 300, 40);
  struct Case {
    uint32_t flags;
    const char* name;
  } cases[] = {
      {kTextSingleLine | kTextVCenter | kTextCenter, "centre"},
      {kTextSingleLine | kTextVCenter, "left"},
      {kTextSingleLine | kTextVCenter | kTextRight, "right"},
      {kTextSingleLine, "top"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = canvas(340, 70, bg);
    ASSERT_TRUE(c);
    c->drawText("Salvar", box, FontName::label, 0xFFFFFF, k.flags);
    const Rect t = ink(*c, Rect{0, 0, 340, 70}, bg);
    ASSERT_GT(t.width(), 0);
    const int leftGap = t.left - box.left, rightGap = box.right - t.right;
    if (k.flags & kTextCenter) {
      EXPECT_NEAR(leftGap, rightGap, 4);
    } else if (k.flags & kTextRight) {
      EXPECT_LE(rightGap, 4);
    } else {
      EXPECT_LE(leftGap, 4);
    }
    const int topGap = t.top - box.top, bottomGap = box.bottom - t.bottom;
    if (k.flags & kTextVCenter) {
      EXPECT_NEAR(topGap, bottomGap, 6);
    } else {
      EXPECT_LT(topGap, bottomGap);
    }
  }
}

TEST(CanvasText, WrapsEllipsisesAndClips) {
  const char* failure = "Falha ao conectar, entre em contato com o suporte.";
  const Color bg = 0x000000;
  // Word break: the receive status box is two lines high and the failure
  // text needs both.
  {
    auto c = canvas(500, 100, bg);
    ASSERT_TRUE(c);
    const Rect box = Rect::xywh(10, 10, 405, 56);
    c->drawText(failure, box, FontName::label, 0x3ACAFF, kTextWordBreak);
    const Rect t = ink(*c, Rect{0, 0, 500, 100}, bg);
    EXPECT_GT(t.height(), 30) << "expected a second line";
    EXPECT_LE(t.right, box.right);
    const Rect calc = c->drawText(failure, box, FontName::label, 0, kTextWordBreak | kTextCalcRect);
    EXPECT_LE(calc.width(), box.width());
    EXPECT_GT(calc.width(), box.width() / 2);
    EXPECT_GT(calc.height(), 2 * fontSpec(FontName::label).height);
  }
  // One line, clipped to its box; with an ellipsis the text stops short of
  // the box's edge instead of running into it.
  for (uint32_t extra : {0u, kTextEndEllipsis}) {
    SCOPED_TRACE(extra);
    auto c = canvas(500, 60, bg);
    ASSERT_TRUE(c);
    const Rect box = Rect::xywh(10, 10, 150, 30);
    c->drawText(failure, box, FontName::label, 0xFFFFFF, kTextSingleLine | kTextVCenter | extra);
    const Rect t = ink(*c, Rect{0, 0, 500, 60}, bg);
    ASSERT_GT(t.width(), 0);
    EXPECT_GE(t.left, box.left);
    EXPECT_LE(t.right, box.right);
    EXPECT_GE(t.top, box.top);
    EXPECT_LE(t.bottom, box.bottom);
    if (extra == 0) {
      EXPECT_GE(t.right, box.right - 2) << "clipped text reaches the edge";
    }
  }
}

// ---- pictures --------------------------------------------------------------

TEST(CanvasImages, PngRoundTripAndScaledDraw) {
  auto c = canvas(8, 6, 0x000000);
  ASSERT_TRUE(c);
  c->fillRect(Rect{0, 0, 4, 6}, 0x190D04);
  c->fillRect(Rect{4, 0, 8, 3}, 0xF9DC20);
  c->fillRect(Rect{4, 3, 8, 6}, 0x7B52FF);
  const std::filesystem::path file = tempFile("round.png");
  ASSERT_TRUE(c->savePNG(file.string()));
  base::Result<Image> back = Image::loadPNG(file.string());
  std::filesystem::remove(file);
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_EQ(back->width(), 8);
  ASSERT_EQ(back->height(), 6);
  // Opaque premultiplied ARGB of the three colours.
  EXPECT_EQ(back->pixels()[0], 0xFF040D19u);
  EXPECT_EQ(back->pixels()[7], 0xFF20DCF9u);
  EXPECT_EQ(back->pixels()[5 * 8 + 7], 0xFFFF527Bu);

  // Scaled up four times into a bigger canvas: the middle of each block keeps its colour.
  auto big = canvas(40, 30, 0x000000);
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->drawImage(*back, Rect{4, 3, 36, 27}));
  EXPECT_TRUE(near(big->pixel(10, 15), 0x190D04, 3));
  EXPECT_TRUE(near(big->pixel(30, 7), 0xF9DC20, 3));
  EXPECT_TRUE(near(big->pixel(30, 22), 0x7B52FF, 3));
  EXPECT_EQ(big->pixel(2, 15), Color(0));  // outside the destination
  EXPECT_FALSE(big->drawImage(Image(), Rect{0, 0, 10, 10}));
}

TEST(CanvasImages, MissingOrBrokenFilesAreErrors) {
  EXPECT_FALSE(Image::loadPNG(tempFile("absent.png").string()));
  const std::filesystem::path junk = tempFile("junk.ico");
  {
    std::ofstream out(junk, std::ios::binary);
    out << "not an icon at all";
  }
  EXPECT_FALSE(Image::loadIcon(junk.string(), 64));
  EXPECT_FALSE(Image::loadPNG(junk.string()));
  std::filesystem::remove(junk);
}

// An .ico with 32-bit DIB images of the given sizes; pixel (x, y) of each is
// opaque red in the top-left quarter, half-transparent white elsewhere in
// the top row, transparent below.
std::vector<uint8_t> makeIco(const std::vector<int>& sizes) {
  std::vector<uint8_t> out;
  auto u16 = [&](uint32_t v) { out.push_back(v & 0xFF); out.push_back((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  u16(0);
  u16(1);
  u16(static_cast<uint32_t>(sizes.size()));
  std::vector<std::vector<uint8_t>> images;
  for (int s : sizes) {
    std::vector<uint8_t> d;
    auto p32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) d.push_back((v >> (8 * i)) & 0xFF); };
    p32(40); p32(s); p32(2 * s); d.push_back(1); d.push_back(0); d.push_back(32); d.push_back(0);
    for (int i = 0; i < 6; ++i) p32(0);
    for (int row = s - 1; row >= 0; --row)  // bottom-up
      for (int x = 0; x < s; ++x) {
        if (row < s / 2 && x < s / 2) { d.insert(d.end(), {0, 0, 255, 255}); }
        else if (row == 0) { d.insert(d.end(), {255, 255, 255, 128}); }
        else { d.insert(d.end(), {0, 0, 0, 0}); }
      }
    d.insert(d.end(), static_cast<size_t>((s + 31) / 32 * 4) * s, 0);  // AND mask
    images.push_back(std::move(d));
  }
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(static_cast<uint8_t>(sizes[i]));
    out.push_back(static_cast<uint8_t>(sizes[i]));
    out.push_back(0); out.push_back(0); u16(1); u16(32);
    u32(static_cast<uint32_t>(images[i].size()));
    u32(offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& d : images) out.insert(out.end(), d.begin(), d.end());
  return out;
}

TEST(CanvasImages, IconPicksTheClosestSizeAndKeepsAlpha) {
  const std::filesystem::path file = tempFile("icon.ico");
  {
    const std::vector<uint8_t> bytes = makeIco({16, 48, 64});
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  struct Case {
    int ask, got;
  } cases[] = {{64, 64}, {62, 64}, {20, 16}, {40, 48}, {300, 64}};
  for (const Case& k : cases) {
    base::Result<Image> icon = Image::loadIcon(file.string(), k.ask);
    ASSERT_TRUE(icon) << icon.error().text;
    EXPECT_EQ(icon->width(), k.got) << k.ask;
  }
  base::Result<Image> icon = Image::loadIcon(file.string(), 64);
  std::filesystem::remove(file);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->pixels()[0], 0xFFFF0000u);         // top-left: opaque red (rows were bottom-up)
  EXPECT_EQ(icon->pixels()[63], 0x80808080u);        // top row right: white at half alpha, premultiplied
  EXPECT_EQ(icon->pixels()[63 * 64], 0x00000000u);   // bottom-left: transparent

  // Drawn like DrawIconEx over the window background, scaled to 62 x 62.
  auto c = canvas(100, 100, 0x190D04);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->drawIcon(*icon, Rect::xywh(31, 22, 62, 62)));
  EXPECT_TRUE(near(c->pixel(40, 30), 0x0000FF, 3));  // red
  EXPECT_EQ(c->pixel(80, 75), Color(0x190D04));      // transparent part shows the background
}

}  // namespace
}  // namespace ui
