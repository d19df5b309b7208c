// The canvas on Cairo + Pango. It copies GDI's results where the painting
// depends on them (the gradient's per-row colours, DrawTextW's alignment
// and clipping, RECT-exclusive right and bottom edges) and otherwise lets
// Cairo anti-alias, which only changes edge pixels.
#include "ui/canvas_cairo.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace ui {
namespace {

// Segoe UI and Consolas are Windows fonts. The first family of each list
// that fontconfig has wins: Open Sans (fonts-open-sans) is closest to Segoe
// UI in shape and width; DejaVu Sans Mono (fonts-dejavu-core) stands in for
// Consolas, its advance corrected to Consolas' below.
const char* familyList(FontName font) {
  return font == FontName::lcd ? "Consolas,DejaVu Sans Mono,Liberation Mono,monospace"
                               : "Segoe UI,Open Sans,Carlito,DejaVu Sans,sans-serif";
}

// Consolas advances every character by 1126/2048 of the em; the LCD panel's
// column header lines up with its rows only with that pitch.
constexpr double kConsolasAdvance = 1126.0 / 2048.0;

// Lets unique_ptr release the description through Pango's own call instead of delete.
struct PangoFontDescriptionDeleter {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using FontDescription = std::unique_ptr<PangoFontDescription, PangoFontDescriptionDeleter>;

// Takes void*, so it fits any GObject type; it drops one reference, and the object lives on if
// Pango holds another.
struct GObjectDeleter {
  void operator()(void* o) const { g_object_unref(o); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectDeleter>;

// drawText and resolvedFontFace both build their request here, so the face reported is looked up
// with the same family list, weight and size as the text drawn.
FontDescription describe(FontName font) {
  const FontSpec spec = fontSpec(font);
  FontDescription d(pango_font_description_new());
  pango_font_description_set_family(d.get(), familyList(font));
  // Pango's weights use the same numeric scale as FontSpec (400 normal, 700 bold), so the number
  // passes straight through.
  pango_font_description_set_weight(d.get(), static_cast<PangoWeight>(spec.weight));
  // CreateFontW with a negative height asks for that character (em) height.
  pango_font_description_set_absolute_size(d.get(), static_cast<double>(spec.height) * PANGO_SCALE);
  return d;
}

void setSource(cairo_t* cr, Color c) {
  cairo_set_source_rgb(cr, c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0);
}

// Rounded rectangle whose corner ellipse is corner x corner, as RoundRect
// and CreateRoundRectRgn take it.
void roundedPath(cairo_t* cr, double l, double t, double r, double b, double corner) {
  // `corner` is a diameter: 12 gives a radius of 6.
  double radius = std::max(0.0, corner / 2.0);
  // Capped at half the shorter side, so that opposite arcs cannot overlap: a 20 x 8 rectangle with
  // corner 12 gets radius 4.
  radius = std::min({radius, (r - l) / 2.0, (b - t) / 2.0});
  cairo_new_path(cr);
  if (radius <= 0) {
    cairo_rectangle(cr, l, t, r - l, b - t);
    return;
  }
  // Cairo joins an arc to the current point with a straight line, so the four arcs, taken
  // clockwise from the top right, also produce the sides. Changing their order would cross the
  // outline.
  cairo_arc(cr, r - radius, t + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r - radius, b - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, l + radius, b - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, l + radius, t + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Ties cairo_save and cairo_restore to a scope, so clip, source, transform and operator are put
// back on whichever way a method returns. The current path is not part of that state, which is why
// the drawing code starts new paths itself. Copying is disabled because a second destructor would
// restore once too often.
class Saved {
 public:
  explicit Saved(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
  ~Saved() { cairo_restore(cr_); }
  Saved(const Saved&) = delete;
  Saved& operator=(const Saved&) = delete;

 private:
  cairo_t* cr_;
};

// Draws on a context it borrows and does not destroy; whoever supplies `cr` must keep it alive
// longer than the canvas. It serves both a context handed in from outside and the one inside
// CairoBitmapCanvas.
class CairoCanvas : public Canvas {
 public:
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) {}

  // Builds a fresh layout for the call, measures it, and then either returns the measured box or
  // places and paints the text. Font, pitch and width are set before measuring because they change
  // the extents.
  Rect drawText(std::string_view text, const Rect& box, FontName font, Color color,
                uint32_t flags) override {
    const bool single = (flags & kTextSingleLine) != 0;
    // Single line beats word break: with both flags set the text is not wrapped, and the ellipsis
    // in turn applies to single lines alone.
    const bool wrap = !single && (flags & kTextWordBreak) != 0;
    const bool ellipsis = single && (flags & kTextEndEllipsis) != 0;

    LayoutPtr layout(pango_cairo_create_layout(cr_));
    configureContext(layout.get());
    FontDescription desc = describe(font);
    pango_layout_set_font_description(layout.get(), desc.get());
    // Must follow the font description, because the pitch is measured on a copy of this layout.
    if (font == FontName::lcd) applyConsolasPitch(layout.get());
    // In single paragraph mode a newline in the text does not start a second line.
    pango_layout_set_single_paragraph_mode(layout.get(), single);
    if (wrap) {
      // Pango reads a negative width as no wrapping, so an empty or inverted box is raised to 1
      // pixel to keep wrapping on.
      pango_layout_set_width(layout.get(), std::max(1, box.width()) * PANGO_SCALE);
      pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
      pango_layout_set_alignment(layout.get(), (flags & kTextCenter)  ? PANGO_ALIGN_CENTER
                                               : (flags & kTextRight) ? PANGO_ALIGN_RIGHT
                                                                      : PANGO_ALIGN_LEFT);
    } else if (ellipsis && !(flags & kTextCalcRect)) {
      // Skipped while measuring, so a kTextCalcRect call reports the width of the whole text
      // rather than a shortened one.
      pango_layout_set_width(layout.get(), std::max(0, box.width()) * PANGO_SCALE);
      pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    }
    // The length is passed because a string_view need not end in a null byte.
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));

    PangoRectangle logical;
    // Takes the logical box, not the ink box: it covers the full line height, so texts with and
    // without descenders line up alike.
    pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
    const int textWidth = logical.width;
    const int textHeight = logical.height;

    if (flags & kTextCalcRect) {
      // Like DrawTextW: the widest line sets the width, wrapped or not.
      Rect out = box;
      // A box at (10, 20) with text of 57 x 19 comes back as right 67 and bottom 39.
      out.right = box.left + textWidth;
      out.bottom = box.top + textHeight;
      return out;
    }

    // Horizontal placement for unwrapped text; wrapped text is aligned by
    // Pango line by line inside the box width.
    int x = box.left;
    if (!wrap) {
      if (flags & kTextCenter) {
        // In a box from 10 to 110, a 60-pixel text starts at 10 + 40 / 2 = 30. A 120-pixel one
        // starts at 0 and sticks out on both sides until the clip trims it.
        x = box.left + (box.width() - textWidth) / 2;
      } else if (flags & kTextRight) {
        x = box.right - textWidth;
      }
    }
    int y = box.top;
    // Text of several lines ignores the vertical flags and starts at the top of the box.
    if (single) {
      if (flags & kTextVCenter) {
        y = box.top + (box.height() - textHeight) / 2;
      } else if (flags & kTextBottom) {
        y = box.bottom - textHeight;
      }
    }

    // Comes after the measuring return, so a measuring call makes no change to the drawing state.
    Saved saved(cr_);
    if (!(flags & kTextNoClip)) {
      cairo_rectangle(cr_, box.left, box.top, box.width(), box.height());
      cairo_clip(cr_);
    }
    setSource(cr_, color);
    cairo_move_to(cr_, x - logical.x, y - logical.y);
    pango_cairo_show_layout(cr_, layout.get());
    return box;
  }

  void fillGradient(const Rect& r, Color top, Color bottom, int corner) override {
    const int len = r.height();
    if (len <= 0 || r.width() <= 0) return;
    Saved saved(cr_);
    roundedPath(cr_, r.left, r.top, r.right, r.bottom, corner);
    // The rows below are plain rectangles; this clip is what rounds their corners.
    cairo_clip(cr_);
    // GradientFill's vertical mode: each row one colour, the 16-bit
    // channels (v * 257) weighted by the row's distance from either end.
    const auto channel = [len](uint8_t a, uint8_t b, int pos) {
      // From 0 to 255 over 4 rows, row 1 gives 65535 / 4 = 16383, then 63 after the shift. Row 0
      // is exactly the top colour, while the last row stops one step short of the bottom colour.
      // The weighted sum fits 32 bits for heights up to 65537.
      const uint32_t a16 = a * 257u, b16 = b * 257u;
      return static_cast<double>(((a16 * static_cast<uint32_t>(len - pos) + b16 * static_cast<uint32_t>(pos)) /
                                   static_cast<uint32_t>(len)) >> 8) / 255.0;
    };
    for (int pos = 0; pos < len; ++pos) {
      cairo_set_source_rgb(cr_, channel(top.red(), bottom.red(), pos), channel(top.green(), bottom.green(), pos),
                           channel(top.blue(), bottom.blue(), pos));
      cairo_rectangle(cr_, r.left, r.top + pos, r.width(), 1);
      cairo_fill(cr_);
    }
  }

  void drawRoundedOutline(const Rect& r, Color color, int penWidth, int corner) override {
    if (penWidth <= 0) penWidth = 1;  // a zero-width GDI pen still draws one pixel
    // RoundRect's outline runs through the pixel centres of the first and
    // last column and row (right and bottom exclusive); an even pen straddles
    // the pixel boundary instead, as GDI's wide pens do.
    const double off = (penWidth % 2) ? 0.5 : 0.0;
    // For a rectangle from 0 to 10, a 1-pixel pen runs from 0.5 to 9.5 and covers columns 0 and 9
    // exactly. A 2-pixel pen runs from 0 to 9, so it reaches one pixel past the left edge.
    const double l = r.left + off, t = r.top + off;
    const double rr = r.right - 1 + off, b = r.bottom - 1 + off;
    if (rr < l || b < t) return;
    Saved saved(cr_);
    roundedPath(cr_, l, t, rr, b, corner);
    setSource(cr_, color);
    cairo_set_line_width(cr_, penWidth);
    cairo_stroke(cr_);
  }

  void fillRect(const Rect& r, Color color) override {
    if (r.width() <= 0 || r.height() <= 0) return;
    Saved saved(cr_);
    // Without anti-aliasing a fill has hard edges, so neighbouring rectangles meet without a
    // blended seam.
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    setSource(cr_, color);
    cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
    cairo_fill(cr_);
  }

  void fillPolygon(std::span<const Point> points, Color color) override {
    // Fewer than three points enclose no area.
    if (points.size() < 3) return;
    Saved saved(cr_);
    cairo_new_path(cr_);
    // After cairo_new_path there is no current point, so the first cairo_line_to acts as a move.
    for (const Point& p : points) cairo_line_to(cr_, p.x, p.y);
    cairo_close_path(cr_);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);  // GDI's ALTERNATE
    setSource(cr_, color);
    cairo_fill(cr_);
  }

  void fillEllipse(const Rect& r, Color color) override {
    // A zero size must not reach cairo_scale below: the matrix could not be inverted and the
    // context would stay in an error state, refusing later drawing.
    if (r.width() <= 0 || r.height() <= 0) return;
    Saved saved(cr_);
    // Maps the unit circle onto the rectangle: 10..30 by 20..30 gives centre (20, 25) and radii 10
    // and 5. Dividing by 2.0 keeps the half pixel of odd sizes.
    cairo_translate(cr_, (r.left + r.right) / 2.0, (r.top + r.bottom) / 2.0);
    cairo_scale(cr_, r.width() / 2.0, r.height() / 2.0);
    cairo_new_path(cr_);
    cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
    setSource(cr_, color);
    cairo_fill(cr_);
  }

  bool drawImage(const Image& image, const Rect& dest) override { return blend(image, dest); }
  bool drawIcon(const Image& icon, const Rect& dest) override { return blend(icon, dest); }

 private:
  void configureContext(PangoLayout* layout) {
    // Whole-pixel metrics like GDI's, so measured widths add up exactly.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    // Pango copies the options, so they can be destroyed at the end of this method.
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    // Tells the layout that its context changed, so that it drops any measurements made with the
    // old options.
    pango_layout_context_changed(layout);
    cairo_font_options_destroy(options);
  }

  // Corrects the advance of whichever font was found by adding letter spacing, positive or
  // negative. The target is 1126 / 2048 x 20 px, or 11260 Pango units; a font advancing 12 px
  // (12288 units) gets a spacing of -1028.
  void applyConsolasPitch(PangoLayout* layout) {
    // A copy carries the same font and options, so the sample digits can be measured without
    // touching the caller's layout.
    LayoutPtr probe(pango_layout_copy(layout));
    pango_layout_set_text(probe.get(), "0000000000", -1);
    PangoRectangle logical;
    pango_layout_get_extents(probe.get(), nullptr, &logical);
    const double target = kConsolasAdvance * fontSpec(FontName::lcd).height * PANGO_SCALE;
    // Dividing the width of ten digits by ten gives the average advance in Pango units, finer than
    // whole pixels.
    const int spacing = static_cast<int>(std::lround(target - logical.width / 10.0));
    if (spacing == 0) return;
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(spacing));
    pango_layout_set_attributes(layout, attrs);
    // The layout holds its own reference to the list, so this gives up just the one made here. The
    // attribute itself already belongs to the list.
    pango_attr_list_unref(attrs);
  }

  // Shared by drawImage and drawIcon: scales the picture to fill `dest`, without keeping its
  // proportions, and composites it by its alpha.
  bool blend(const Image& image, const Rect& dest) {
    if (image.empty() || dest.width() <= 0 || dest.height() <= 0) return false;
    // Wraps the image's pixels without copying them. The const_cast only satisfies Cairo's
    // signature, since the surface serves as a source and is not drawn on. Image's unpadded
    // premultiplied rows match ARGB32 with a stride of width x 4.
    cairo_surface_t* src = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(image.pixels().data())), CAIRO_FORMAT_ARGB32,
        image.width(), image.height(), image.width() * 4);
    if (cairo_surface_status(src) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(src);
      return false;
    }
    {
      // This inner scope restores the context, and so lets go of its reference to `src`, before
      // the surface is destroyed below.
      Saved saved(cr_);
      cairo_rectangle(cr_, dest.left, dest.top, dest.width(), dest.height());
      cairo_clip(cr_);
      // Translate before scale, so the offset stays in canvas pixels: a 64-pixel image drawn 32
      // wide at x = 100 is scaled by 0.5 and still starts at 100.
      cairo_translate(cr_, dest.left, dest.top);
      cairo_scale(cr_, static_cast<double>(dest.width()) / image.width(),
                  static_cast<double>(dest.height()) / image.height());
      cairo_set_source_surface(cr_, src, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_BEST);
      // Repeats the border pixels outwards; otherwise the filter would mix in transparency from
      // beyond the picture and fade its edges.
      cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
      cairo_paint(cr_);
    }
    // Cairo's errors stick to the context, so this is also false when an earlier call had already
    // failed.
    const bool ok = cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(src);
    return ok;
  }

  cairo_t* cr_;
};

// Owns a surface and the context that draws on it, and passes the drawing calls to a CairoCanvas
// borrowing that same context. Reading, copying and saving go to the surface directly.
class CairoBitmapCanvas final : public BitmapCanvas {
 public:
  CairoBitmapCanvas(cairo_surface_t* surface, cairo_t* cr) : surface_(surface), cr_(cr), canvas_(cr) {}
  ~CairoBitmapCanvas() override {
    // The context goes first, as it holds a reference to the surface; the second call then drops
    // the canvas's own.
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  CairoBitmapCanvas(const CairoBitmapCanvas&) = delete;
  CairoBitmapCanvas& operator=(const CairoBitmapCanvas&) = delete;

  Rect drawText(std::string_view text, const Rect& box, FontName font, Color color, uint32_t flags) override {
    return canvas_.drawText(text, box, font, color, flags);
  }
  void fillGradient(const Rect& r, Color top, Color bottom, int corner) override {
    canvas_.fillGradient(r, top, bottom, corner);
  }
  void drawRoundedOutline(const Rect& r, Color color, int penWidth, int corner) override {
    canvas_.drawRoundedOutline(r, color, penWidth, corner);
  }
  void fillRect(const Rect& r, Color color) override { canvas_.fillRect(r, color); }
  void fillPolygon(std::span<const Point> points, Color color) override { canvas_.fillPolygon(points, color); }
  void fillEllipse(const Rect& r, Color color) override { canvas_.fillEllipse(r, color); }
  bool drawImage(const Image& image, const Rect& dest) override { return canvas_.drawImage(image, dest); }
  bool drawIcon(const Image& icon, const Rect& dest) override { return canvas_.drawIcon(icon, dest); }

  int width() const override { return cairo_image_surface_get_width(surface_); }
  int height() const override { return cairo_image_surface_get_height(surface_); }

  Color pixel(int x, int y) const override {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return Color();
    // Completes any pending drawing, so that the memory read next is up to date.
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    uint32_t v;
    // Rows are found by Cairo's stride, which may be larger than width x 4; memcpy reads the pixel
    // without an aliasing or alignment problem.
    std::memcpy(&v, data + static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_) + 4 * x, 4);
    // The pixel holds red in bits 16 to 23, the reverse of a COLORREF: 0x00FF8000 becomes red 255,
    // green 128, blue 0. The top byte is unused in RGB24 and is dropped.
    return rgb(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
  }

  void copyFrom(const BitmapCanvas& source, int x, int y) override {
    const auto* src = dynamic_cast<const CairoBitmapCanvas*>(&source);
    // A canvas of another class, or this one itself, is ignored and nothing is copied.
    if (src == nullptr || src == this) return;
    Saved saved(cr_);
    // SOURCE replaces the pixels instead of blending, and the rectangle below confines that to the
    // source's area.
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr_, src->surface_, x, y);
    cairo_rectangle(cr_, x, y, src->width(), src->height());
    cairo_fill(cr_);
  }

  base::Status savePNG(const std::string& path) const override {
    cairo_surface_flush(surface_);
    const cairo_status_t st = cairo_surface_write_to_png(surface_, path.c_str());
    if (st != CAIRO_STATUS_SUCCESS)
      return base::fail("não foi possível gravar " + path + ": " + cairo_status_to_string(st));
    return {};
  }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
  CairoCanvas canvas_;
};

// Copies any image surface into premultiplied ARGB pixels.
base::Result<Image> imageFromSurface(cairo_surface_t* loaded, const std::string& what) {
  // Takes over `loaded`: each return path destroys it. Cairo reports a failed load through the
  // surface's status rather than a null pointer, so this one test covers missing files and bad
  // data for both callers.
  if (cairo_surface_status(loaded) != CAIRO_STATUS_SUCCESS) {
    std::string reason = cairo_status_to_string(cairo_surface_status(loaded));
    cairo_surface_destroy(loaded);
    return base::fail("não foi possível ler a imagem " + what + ": " + reason);
  }
  const int w = cairo_image_surface_get_width(loaded);
  const int h = cairo_image_surface_get_height(loaded);
  // A PNG may load in another pixel format; repainting it onto ARGB32 gives the single layout that
  // Image expects.
  cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(argb);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, loaded, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(argb);
  std::vector<uint32_t> px(static_cast<size_t>(w) * static_cast<size_t>(h));
  const unsigned char* data = cairo_image_surface_get_data(argb);
  const int stride = cairo_image_surface_get_stride(argb);
  // A failed creation of `argb` shows up only here, since Cairo turns calls on a failed surface or
  // context into no-ops.
  const bool ok = cairo_surface_status(argb) == CAIRO_STATUS_SUCCESS && data != nullptr;
  if (ok) {
    // Copied row by row, as the surface's stride may include padding that Image does not have.
    for (int y = 0; y < h; ++y)
      std::memcpy(px.data() + static_cast<size_t>(y) * w, data + static_cast<size_t>(y) * stride,
                  static_cast<size_t>(w) * 4);
  }
  cairo_surface_destroy(argb);
  cairo_surface_destroy(loaded);
  if (!ok) return base::fail("sem memória para a imagem " + what);
  return Image(w, h, std::move(px));
}

// Read position over borrowed bytes. `at` stays at or below bytes.size(), which keeps the
// subtraction in readBytes from wrapping.
struct ByteReader {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};

// Cairo wants exactly `length` bytes or an error: with 10 left and 16 asked for, nothing is copied
// and the decode fails.
cairo_status_t readBytes(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<ByteReader*>(closure);
  if (length > r->bytes.size() - r->at) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->bytes.data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// The default map belongs to Pango, so callers must not release it. After releaseTextCaches the
// next call gets a new one.
PangoFontMap* fontMap() { return pango_cairo_font_map_get_default(); }

}  // namespace

std::unique_ptr<Canvas> makeCairoCanvas(cairo_t* cr) { return std::make_unique<CairoCanvas>(cr); }

std::unique_ptr<BitmapCanvas> makeBitmapCanvas(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  // RGB24 has no alpha, so the canvas is opaque; Cairo clears new image surfaces to zero, which is
  // black here.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  // Even a failed context has to be destroyed, and the surface with it, because no canvas exists
  // yet to own them.
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // From here on the canvas owns both and releases them in its destructor.
  return std::make_unique<CairoBitmapCanvas>(surface, cr);
}

base::Result<Image> Image::loadPNG(const std::string& path) {
  return imageFromSurface(cairo_image_surface_create_from_png(path.c_str()), path);
}

base::Result<Image> decodePNG(std::span<const uint8_t> bytes) {
  ByteReader reader{bytes};
  // A reader on the stack is enough, because Cairo reads the whole stream before this call
  // returns.
  return imageFromSurface(cairo_image_surface_create_from_png_stream(readBytes, &reader), "PNG");
}

// Only Pango's font map is dropped. Cairo's own font caches stay: its reset
// call is a debugging aid that aborts when a scaled font is still referenced
// from elsewhere (GLib may hold one a moment longer), and what it keeps is
// reachable, so the leak checker does not count it.
void releaseTextCaches() { pango_cairo_font_map_set_default(nullptr); }

std::string resolvedFontFace(FontName font) {
  FontDescription desc = describe(font);
  PangoContext* context = pango_font_map_create_context(fontMap());
  PangoFont* loaded = pango_font_map_load_font(fontMap(), context, desc.get());
  // Stays "?" when Pango finds no font or the font names no family.
  std::string family = "?";
  if (loaded != nullptr) {
    FontDescription actual(pango_font_describe(loaded));
    // The name belongs to `actual`, so it is copied into the string before that description is
    // freed at the end of the block.
    if (const char* f = pango_font_description_get_family(actual.get())) family = f;
    g_object_unref(loaded);
  }
  g_object_unref(context);
  return family;
}

}  // namespace ui
