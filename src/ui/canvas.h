// The small drawing surface every painted part of the operator window draws
// on: the main window, the owner-drawn buttons and lists, the VU meters, the
// LCD panel and the settings window. It offers just what those need, with
// GDI's meanings (COLORREF colours, RECT-style rectangles, DrawTextW's
// layout rules under flags of its own), so the painting code reads the same whether it lands on GDI in the
// Windows program or on Cairo + Pango on Linux and in the render tool.
//
// Texts are UTF-8. Coordinates are unscaled pixels. A canvas keeps no
// drawing state between calls: every primitive sets up its own font, pen,
// brush and clip and restores the surface before it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ui {

// A COLORREF: 0x00BBGGRR, red in the low byte.
struct Color {
  uint32_t ref = 0;

  constexpr Color() = default;
  constexpr Color(uint32_t colorref) : ref(colorref & 0xFFFFFFu) {}  // NOLINT: reads like the GDI constants

  constexpr uint8_t red() const { return static_cast<uint8_t>(ref & 0xFF); }
  constexpr uint8_t green() const { return static_cast<uint8_t>((ref >> 8) & 0xFF); }
  constexpr uint8_t blue() const { return static_cast<uint8_t>((ref >> 16) & 0xFF); }

  constexpr bool operator==(const Color&) const = default;
};

// RGB(r, g, b) as GDI's macro builds it.
constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) {
  return Color(static_cast<uint32_t>(r) | (static_cast<uint32_t>(g) << 8) |
               (static_cast<uint32_t>(b) << 16));
}

struct Point {
  int x = 0;
  int y = 0;
  constexpr bool operator==(const Point&) const = default;
};

// Like RECT: right and bottom are exclusive.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  // The (x, y, width, height) form used for text boxes.
  static constexpr Rect xywh(int x, int y, int width, int height) {
    return Rect{x, y, x + width, y + height};
  }
  constexpr int width() const { return right - left; }
  constexpr int height() const { return bottom - top; }
  constexpr Rect inflated(int d) const { return Rect{left - d, top - d, right + d, bottom + d}; }
  constexpr bool operator==(const Rect&) const = default;
};

// How drawText lays a text out; each canvas turns them into its own
// library's terms. Left and top alignment are the zero defaults.
inline constexpr uint32_t kTextLeft = 0;
inline constexpr uint32_t kTextTop = 0;
inline constexpr uint32_t kTextCenter = 1u << 0;
inline constexpr uint32_t kTextRight = 1u << 1;
inline constexpr uint32_t kTextVCenter = 1u << 2;  // single line only
inline constexpr uint32_t kTextBottom = 1u << 3;   // single line only
inline constexpr uint32_t kTextWordBreak = 1u << 4;
inline constexpr uint32_t kTextSingleLine = 1u << 5;
inline constexpr uint32_t kTextNoClip = 1u << 6;
inline constexpr uint32_t kTextCalcRect = 1u << 7;      // measure only: returns the box the text needs
inline constexpr uint32_t kTextEndEllipsis = 1u << 8;  // single line only: "…" where it does not fit

// The program's fonts. All but `lcd` are "Segoe UI"; `lcd` is "Consolas".
// Heights are character heights in pixels (CreateFontW with -height).
enum class FontName {
  title,      // 27 px, weight 600
  label,      // 18 px, weight 500
  small,      // 14 px, weight 400
  smallBold,  // 14 px, weight 700
  button,     // 19 px, weight 600
  section,    // 23 px, weight 600
  brand,      // 24 px, weight 700
  lcd,        // Consolas, 20 px, weight 500
};

struct FontSpec {
  const char* face;
  int height;  // character height, pixels
  int weight;  // 100..900 as in CreateFontW
};
FontSpec fontSpec(FontName font);

// A picture held in memory: the logo (a PNG file) or the window icon (one
// image of an .ico file). Pixels are 32-bit premultiplied ARGB, 0xAARRGGBB,
// row after row from the top, no padding. Empty when nothing was loaded.
class Image {
 public:
  Image() = default;
  Image(int width, int height, std::vector<uint32_t> premultipliedArgb);

  // A PNG file (Cairo on Linux, GDI+ on Windows).
  static base::Result<Image> loadPNG(const std::string& path);
  // The image of an .ico file whose size is closest to `size` pixels
  // (32-bit DIB or PNG entries).
  static base::Result<Image> loadIcon(const std::string& path, int size);

  bool empty() const { return width_ <= 0 || height_ <= 0; }
  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<uint32_t>& pixels() const { return pixels_; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint32_t> pixels_;
};

// Decodes PNG bytes held in memory (the PNG entries of .ico files).
base::Result<Image> decodePNG(std::span<const uint8_t> bytes);

class Canvas {
 public:
  virtual ~Canvas() = default;

  // DrawTextW into `box` with the font and colour on a transparent
  // background. With kTextCalcRect nothing is drawn and the box the text
  // needs is returned (left and top kept, right set by the widest line,
  // bottom by the number of lines; word break wraps at the box's width).
  // Otherwise returns `box`.
  virtual Rect drawText(std::string_view text, const Rect& box, FontName font, Color color,
                        uint32_t flags) = 0;

  // The box a single line of text needs, measured as kTextCalcRect | kTextSingleLine.
  Rect measureText(std::string_view text, FontName font) {
    return drawText(text, Rect{0, 0, 0, 0}, font, Color(), kTextCalcRect | kTextSingleLine);
  }

  // Vertical gradient over `r` from `top` to `bottom`, clipped to a rounded
  // rectangle whose corner ellipse is corner x corner (CreateRoundRectRgn).
  virtual void fillGradient(const Rect& r, Color top, Color bottom, int corner) = 0;

  // RoundRect outline with a solid pen of `penWidth` and no fill.
  virtual void drawRoundedOutline(const Rect& r, Color color, int penWidth, int corner) = 0;

  // FillRect with a solid brush.
  virtual void fillRect(const Rect& r, Color color) = 0;

  // Polygon filled with a solid brush and no outline (NULL_PEN).
  virtual void fillPolygon(std::span<const Point> points, Color color) = 0;

  // Ellipse inscribed in `r`, filled with a solid brush and no outline.
  virtual void fillEllipse(const Rect& r, Color color) = 0;

  // The logo: scaled into `dest` with high-quality bicubic filtering,
  // blended over what is there. False when nothing was drawn.
  virtual bool drawImage(const Image& image, const Rect& dest) = 0;

  // The window icon: like DrawIconEx with DI_NORMAL, scaled to `dest`.
  virtual bool drawIcon(const Image& icon, const Rect& dest) = 0;
};

// A canvas backed by memory (a DIB section on Windows, an image surface on
// Linux): what the meters and the LCD panel draw off-screen, and what the
// render tool and the tests draw on. Starts black.
class BitmapCanvas : public Canvas {
 public:
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The colour of one pixel as a COLORREF; black outside the bitmap.
  virtual Color pixel(int x, int y) const = 0;
  // Copies all of `source` with its top-left corner at (x, y) (BitBlt SRCCOPY).
  virtual void copyFrom(const BitmapCanvas& source, int x, int y) = 0;
  // Writes the bitmap as an RGB PNG file.
  virtual base::Status savePNG(const std::string& path) const = 0;
};

// Null when the bitmap cannot be made (size not positive or out of memory).
std::unique_ptr<BitmapCanvas> makeBitmapCanvas(int width, int height);

// Which font the platform really uses for each of ours ("DejaVu Sans" for
// "Segoe UI", for instance); the render tool prints it.
std::string resolvedFontFace(FontName font);

// Lets go of the text machinery's process-wide caches (on Linux, Pango's
// font map; nothing on Windows, where each
// canvas owns its fonts). For the end of a program or of a test run, when
// no canvas is left; a later canvas simply builds them again.
void releaseTextCaches();

}  // namespace ui
