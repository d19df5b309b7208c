// The canvas on GDI. Every primitive creates the GDI objects it needs,
// selects them, draws, selects the previous ones back and deletes its own,
// so a device context leaves each call as it came in. Fonts are the one
// exception: they come from the program's GdiResources when it lends them,
// otherwise a canvas creates each font once, on first use, and deletes them
// all when it goes away.
#include "ui/canvas_win.h"

#include <windows.h>
#include <objidl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

// The handful of GDI+ flat entry points used here, declared by hand as the
// rest of the program does with its bound libraries.
extern "C" {
// GDI+ reads this structure by offset, so the order and width of the fields are part of the binary
// interface and must not change. The same holds for the two structures below.
struct SonvaleGdipStartupInput {
  UINT32 Version;
  void* DebugCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
};
struct SonvaleGdipRect {
  INT X, Y, Width, Height;
};
// Filled in by GdipBitmapLockBits. Stride is the signed byte distance from one row to the next, so
// it can be negative for an image stored bottom-up; Scan0 then still points at the top row.
struct SonvaleGdipBitmapData {
  UINT Width;
  UINT Height;
  INT Stride;
  INT PixelFormat;
  void* Scan0;
  UINT_PTR Reserved;
};
// The int results are GDI+ status codes, with 0 for success, which is why callers compare with 0
// and also check the returned handle.
int WINAPI GdiplusStartup(ULONG_PTR* token, const SonvaleGdipStartupInput* input, void* output);
void WINAPI GdiplusShutdown(ULONG_PTR token);
int WINAPI GdipCreateBitmapFromFile(const WCHAR* file, void** bitmap);
int WINAPI GdipCreateBitmapFromStream(IStream* stream, void** bitmap);
int WINAPI GdipCreateBitmapFromScan0(INT width, INT height, INT stride, INT format, BYTE* scan0, void** bitmap);
int WINAPI GdipGetImageWidth(void* image, UINT* width);
int WINAPI GdipGetImageHeight(void* image, UINT* height);
int WINAPI GdipBitmapLockBits(void* bitmap, const SonvaleGdipRect* rect, UINT flags, INT format,
                              SonvaleGdipBitmapData* data);
int WINAPI GdipBitmapUnlockBits(void* bitmap, SonvaleGdipBitmapData* data);
int WINAPI GdipDisposeImage(void* image);
int WINAPI GdipCreateFromHDC(HDC dc, void** graphics);
int WINAPI GdipDeleteGraphics(void* graphics);
int WINAPI GdipSetInterpolationMode(void* graphics, int mode);
int WINAPI GdipDrawImageRectI(void* graphics, void* image, INT x, INT y, INT width, INT height);
int WINAPI GdipSaveImageToFile(void* image, const WCHAR* file, const CLSID* encoder, const void* params);
}

namespace ui {
namespace {

// Both formats take four bytes per pixel. The RGB one ignores the top byte and suits the bitmap
// canvas, whose alpha GDI doesn't maintain; the PARGB one is premultiplied, as the pixels of an
// Image are.
constexpr INT kPixelFormat32bppRGB = 0x00022009;
constexpr INT kPixelFormat32bppPARGB = 0x000E200B;
constexpr UINT kImageLockModeRead = 1;
constexpr int kInterpolationHighQualityBicubic = 7;
// GDI+'s built-in PNG encoder.
constexpr CLSID kPngEncoder = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

// Guards the two variables below. The token is meaningful only while the lease count is above
// zero.
std::mutex gdiplusLock;
int gdiplusLeases = 0;
ULONG_PTR gdiplusToken = 0;

COLORREF cref(Color c) { return static_cast<COLORREF>(c.ref); }

// The canvas's text flags as DrawTextW's.
UINT drawTextFormat(uint32_t flags) {
  // Each flag is translated by itself, so kTextCenter | kTextSingleLine becomes DT_CENTER |
  // DT_SINGLELINE. Bits not in the table are dropped; left and top need no entry because DT_LEFT
  // and DT_TOP are zero.
  constexpr std::pair<uint32_t, UINT> kFormats[] = {
      {kTextCenter, DT_CENTER},       {kTextRight, DT_RIGHT},           {kTextVCenter, DT_VCENTER},
      {kTextBottom, DT_BOTTOM},       {kTextWordBreak, DT_WORDBREAK},   {kTextSingleLine, DT_SINGLELINE},
      {kTextNoClip, DT_NOCLIP},       {kTextCalcRect, DT_CALCRECT},     {kTextEndEllipsis, DT_END_ELLIPSIS},
  };
  UINT format = DT_LEFT | DT_TOP;
  for (const auto& [ours, gdi] : kFormats) {
    if ((flags & ours) != 0) format |= gdi;
  }
  return format;
}

// A text with a zero character reaches GDI as none at all (wstr).
std::optional<std::wstring> wide(std::string_view text) { return base::wideZ(text); }

// Faces tried in order; the first that the font mapper really gives us
// wins. On Windows that is always the first. Wine has neither Segoe UI nor
// Consolas and maps them to whatever it likes, so the same stand-ins as on
// Linux are asked for by name when it has them (it sees the system's fonts).
const std::array<const wchar_t*, 4>& faceCandidates(FontName font) {
  static const std::array<const wchar_t*, 4> sans = {L"Segoe UI", L"Open Sans", L"Carlito", L"DejaVu Sans"};
  static const std::array<const wchar_t*, 4> mono = {L"Consolas", L"DejaVu Sans Mono", L"Liberation Mono",
                                                     L"Courier New"};
  return font == FontName::lcd ? mono : sans;
}

HFONT createFontFace(FontName font, const wchar_t* face) {
  const FontSpec spec = fontSpec(font);
  // A negative height asks for that character height rather than a cell height that includes
  // internal leading. The mapper substitutes another face when `face` is missing, so a non-null
  // handle doesn't prove that the face exists. The caller owns the handle.
  return CreateFontW(-spec.height, 0, 0, 0, spec.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, face);
}

std::wstring selectedFace(HDC dc) {
  wchar_t face[LF_FACESIZE] = {};
  // Asks for the face actually realised on the context, not the one requested, which is what lets
  // createFont detect a substitution.
  const int n = GetTextFaceW(dc, LF_FACESIZE, face);
  return n > 0 ? std::wstring(face) : std::wstring();
}

// Creates the font for `font`, trying the candidates on `dc`.
HFONT createFont(HDC dc, FontName font) {
  // Holds the font made for the first candidate that could be created, in case no candidate
  // matches by name. The caller owns whichever font is returned; the others are deleted here.
  HFONT first = nullptr;
  for (const wchar_t* face : faceCandidates(font)) {
    HFONT f = createFontFace(font, face);
    if (f == nullptr) continue;
    HGDIOBJ old = SelectObject(dc, f);
    const bool exact = lstrcmpiW(selectedFace(dc).c_str(), face) == 0;
    // The font has to leave the context before it may be deleted, and the caller gets its context
    // back unchanged.
    SelectObject(dc, old);
    if (exact) {
      if (first != nullptr) DeleteObject(first);
      return f;
    }
    if (first == nullptr) {
      first = f;
    } else {
      DeleteObject(f);
    }
  }
  return first;  // none is installed: the mapper's choice for the real face
}

// Converts premultiplied ARGB to the straight-alpha BGRA that icon bitmaps hold.
uint32_t unpremultiply(uint32_t argb) {
  const uint32_t a = argb >> 24;
  // Fully transparent pixels have no colour to recover, and returning here also avoids a division
  // by zero below.
  if (a == 0) return 0;
  if (a == 255) return argb;
  // Adding a / 2 rounds to nearest: v = 64 with a = 128 gives (16320 + 64) / 128 = 128. The clamp
  // matters when a channel exceeds its alpha, which valid premultiplied data doesn't have: v = 200
  // with a = 100 would give 510 and spill into the next channel.
  const auto un = [a](uint32_t v) { return std::min<uint32_t>(255, (v * 255 + a / 2) / a); };
  return (a << 24) | (un((argb >> 16) & 0xFF) << 16) | (un((argb >> 8) & 0xFF) << 8) | un(argb & 0xFF);
}

// Copies the pixels out into an Image. The bitmap stays the caller's to dispose of, and a GDI+
// lease must be held throughout the call; `what` only names the source in error messages.
base::Result<Image> imageFromGdiplusBitmap(void* bitmap, const std::string& what) {
  UINT w = 0, h = 0;
  GdipGetImageWidth(bitmap, &w);
  GdipGetImageHeight(bitmap, &h);
  // The sizes start at zero, so a failed query ends here too. The upper limit bounds the copy
  // below to 16384 * 16384 * 4 bytes, or 1 GiB.
  if (w == 0 || h == 0 || w > 16384 || h > 16384) return base::fail("imagem vazia ou grande demais: " + what);
  SonvaleGdipRect rect{0, 0, static_cast<INT>(w), static_cast<INT>(h)};
  SonvaleGdipBitmapData data{};
  // Locking with this format makes GDI+ convert whatever the bitmap holds to premultiplied ARGB.
  // From here on the lock must be released before the bitmap is disposed of.
  if (GdipBitmapLockBits(bitmap, &rect, kImageLockModeRead, kPixelFormat32bppPARGB, &data) != 0)
    return base::fail("não foi possível ler a imagem " + what);
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  // Rows are copied one by one because the stride may be wider than w * 4 or negative. The cast of
  // y to a signed type matters: unsigned y times a negative stride would wrap to a huge offset on
  // a 32-bit multiply.
  for (UINT y = 0; y < h; ++y)
    std::memcpy(px.data() + static_cast<size_t>(y) * w, static_cast<const BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride,
                static_cast<size_t>(w) * 4);
  GdipBitmapUnlockBits(bitmap, &data);
  return Image(static_cast<int>(w), static_cast<int>(h), std::move(px));
}

// Borrows the context and the optional GdiResources, both of which must outlive it, and owns just
// the fonts in fonts_. Copying is disabled because two canvases would delete the same fonts.
class GdiCanvas : public Canvas {
 public:
  explicit GdiCanvas(HDC dc, GdiResources* shared = nullptr) : dc_(dc), shared_(shared) {}
  ~GdiCanvas() override {
    // Comes first because a font can't be deleted while it is selected into a context.
    restoreFont();
    for (HFONT& f : fonts_) {
      if (f != nullptr) DeleteObject(f);
      f = nullptr;
    }
  }
  // Puts back the font the context had before the first text; idempotent.
  void restoreFont() {
    // originalFont_ is null as long as no text has replaced the context's font, so there is
    // nothing to put back. Clearing selected_ as well makes the next drawText select its font
    // again.
    if (originalFont_ != nullptr) SelectObject(dc_, originalFont_);
    originalFont_ = nullptr;
    selected_ = nullptr;
  }

  GdiCanvas(const GdiCanvas&) = delete;
  GdiCanvas& operator=(const GdiCanvas&) = delete;

  // Returns `box` unchanged, except with kTextCalcRect, where DrawTextW draws nothing and the
  // measured rectangle is returned.
  Rect drawText(std::string_view text, const Rect& box, FontName font, Color color, uint32_t flags) override {
    RECT rc{box.left, box.top, box.right, box.bottom};
    std::optional<std::wstring> w = wide(text);
    if (!w) return box;  // an embedded zero: nothing the program draws
    // A font stays selected from one text to the next: a panel draws a dozen
    // in a row, mostly in one font, and each selection costs a round of font
    // lookups in some GDI implementations (Wine asks the X server's resource
    // database every time). The context's own font goes back at the end.
    HFONT f = fontFor(font);
    // With no font to be had, the text is drawn in the context's own font rather than in whichever
    // one the previous text left selected.
    if (f == nullptr) {
      restoreFont();
    } else if (f != selected_) {
      HGDIOBJ old = SelectObject(dc_, f);
      // Only the first replacement is recorded: later ones displace a font selected here, not the
      // context's own.
      if (originalFont_ == nullptr) originalFont_ = old;
      selected_ = f;
    }
    const int oldMode = SetBkMode(dc_, TRANSPARENT);
    const COLORREF oldColor = SetTextColor(dc_, cref(color));
    // lcdExtra() measures the font selected on the context, so this has to follow the selection
    // above.
    const int oldExtra = SetTextCharacterExtra(dc_, font == FontName::lcd ? lcdExtra() : 0);
    DrawTextW(dc_, w->c_str(), static_cast<int>(w->size()), &rc, drawTextFormat(flags));
    SetTextCharacterExtra(dc_, oldExtra);
    SetTextColor(dc_, oldColor);
    SetBkMode(dc_, oldMode);
    if (flags & kTextCalcRect) return Rect{rc.left, rc.top, rc.right, rc.bottom};
    return box;
  }

  void fillGradient(const Rect& r, Color top, Color bottom, int corner) override {
    // The round-rect clip is intersected with whatever clip the context had,
    // which is put back afterwards.
    HRGN previous = CreateRectRgn(0, 0, 0, 0);
    // GetClipRgn returns 1 only when a clip region is set, and fills in a region that must already
    // exist, hence the empty one created above.
    const bool hadClip = previous != nullptr && GetClipRgn(dc_, previous) == 1;
    HRGN region = CreateRoundRectRgn(r.left, r.top, r.right, r.bottom, corner, corner);
    if (region != nullptr) {
      if (hadClip) CombineRgn(region, region, previous, RGN_AND);
      // The context takes a copy of the region, so the handle remains ours and is deleted at the
      // end.
      SelectClipRgn(dc_, region);
    }
    // Widens 8 bits to the 16 that GradientFill expects, mapping the full range exactly: 255 * 257
    // = 65535 and 128 * 257 = 32896.
    const auto channel = [](uint8_t v) { return static_cast<COLOR16>(v * 257); };
    TRIVERTEX v[2] = {
        {r.left, r.top, channel(top.red()), channel(top.green()), channel(top.blue()), 0},
        {r.right, r.bottom, channel(bottom.red()), channel(bottom.green()), channel(bottom.blue()), 0},
    };
    // Indexes into v: the rectangle spans vertex 0 (top left) to vertex 1 (bottom right), with the
    // colour changing along y only.
    GRADIENT_RECT gr{0, 1};
    GradientFill(dc_, v, 2, &gr, 1, GRADIENT_FILL_RECT_V);
    if (region != nullptr) {
      // A null region removes the clip altogether, which restores a context that came without one.
      SelectClipRgn(dc_, hadClip ? previous : nullptr);
      DeleteObject(region);
    }
    if (previous != nullptr) DeleteObject(previous);
  }

  void drawRoundedOutline(const Rect& r, Color color, int penWidth, int corner) override {
    HPEN pen = CreatePen(PS_SOLID, penWidth, cref(color));
    if (pen == nullptr) return;
    HGDIOBJ oldPen = SelectObject(dc_, pen);
    // RoundRect also fills its interior with the current brush; the null brush leaves what is
    // already drawn there visible. Stock objects are never deleted.
    HGDIOBJ oldBrush = SelectObject(dc_, GetStockObject(NULL_BRUSH));
    RoundRect(dc_, r.left, r.top, r.right, r.bottom, corner, corner);
    SelectObject(dc_, oldBrush);
    SelectObject(dc_, oldPen);
    DeleteObject(pen);
  }

  void fillRect(const Rect& r, Color color) override {
    HBRUSH brush = CreateSolidBrush(cref(color));
    if (brush == nullptr) return;
    RECT rc{r.left, r.top, r.right, r.bottom};
    FillRect(dc_, &rc, brush);
    DeleteObject(brush);
  }

  void fillPolygon(std::span<const Point> points, Color color) override {
    if (points.size() < 3) return;
    std::vector<POINT> pts;
    pts.reserve(points.size());
    for (const Point& p : points) pts.push_back(POINT{p.x, p.y});
    withBrushNoPen(color, [&] {
      // ALTERNATE is the even-odd rule: where a polygon overlaps itself an even number of times,
      // that area stays unpainted.
      const int oldMode = SetPolyFillMode(dc_, ALTERNATE);
      Polygon(dc_, pts.data(), static_cast<int>(pts.size()));
      SetPolyFillMode(dc_, oldMode);
    });
  }

  void fillEllipse(const Rect& r, Color color) override {
    withBrushNoPen(color, [&] { Ellipse(dc_, r.left, r.top, r.right, r.bottom); });
  }

  bool drawImage(const Image& image, const Rect& dest) override {
    if (image.empty() || dest.width() <= 0 || dest.height() <= 0) return false;
    // The kept bitmap is recognised by the address of the Image, not by its contents, so an equal
    // copy takes the slower path below. GdiResources holds its own GDI+ lease, so none is needed
    // here.
    if (shared_ != nullptr && shared_->keptImage() == &image && shared_->keptBitmap() != nullptr)
      return drawBitmap(shared_->keptBitmap(), dest);
    // Declared before the bitmap is made so that GDI+ stays running until after GdipDisposeImage.
    GdiplusLease lease;
    if (!lease.ok()) return false;
    void* bitmap = nullptr;
    // The bitmap refers to the image's pixels without copying them. The const_cast only satisfies
    // the API's signature, as the bitmap is just drawn from.
    if (GdipCreateBitmapFromScan0(image.width(), image.height(), image.width() * 4, kPixelFormat32bppPARGB,
                                  reinterpret_cast<BYTE*>(const_cast<uint32_t*>(image.pixels().data())),
                                  &bitmap) != 0 ||
        bitmap == nullptr)
      return false;
    const bool drawn = drawBitmap(bitmap, dest);
    GdipDisposeImage(bitmap);
    return drawn;
  }

  // Goes through a temporary HICON: a 32-bit colour bitmap with straight alpha plus a mask.
  // CreateIconIndirect copies both bitmaps, so they are deleted here whatever the outcome. Returns
  // whether DrawIconEx succeeded.
  bool drawIcon(const Image& icon, const Rect& dest) override {
    if (icon.empty() || dest.width() <= 0 || dest.height() <= 0) return false;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = icon.width();
    // A negative height makes the rows run top-down like those of Image. At 32 bits per pixel they
    // have no padding either, so one running index covers the whole bitmap in the loop below.
    bi.bmiHeader.biHeight = -icon.height();
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP colour = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (colour == nullptr) return false;
    auto* out = static_cast<uint32_t*>(bits);
    for (size_t i = 0; i < icon.pixels().size(); ++i) out[i] = unpremultiply(icon.pixels()[i]);
    GdiFlush();
    // An all-zero mask: the alpha channel alone decides what shows.
    HBITMAP mask = CreateBitmap(icon.width(), icon.height(), 1, 1, nullptr);
    bool drawn = false;
    if (mask != nullptr) {
      // Rows of a monochrome bitmap are padded to 16 bits: a width of 20 gives (20 + 15) / 16 * 2
      // = 4 bytes per row, and a width of 16 gives 2.
      std::vector<BYTE> zeros(static_cast<size_t>((icon.width() + 15) / 16 * 2) * icon.height(), 0);
      SetBitmapBits(mask, static_cast<LONG>(zeros.size()), zeros.data());
      ICONINFO info{};
      info.fIcon = TRUE;
      info.hbmMask = mask;
      info.hbmColor = colour;
      HICON handle = CreateIconIndirect(&info);
      if (handle != nullptr) {
        drawn = DrawIconEx(dc_, dest.left, dest.top, handle, dest.width(), dest.height(), 0, nullptr, DI_NORMAL) != 0;
        DestroyIcon(handle);
      }
      DeleteObject(mask);
    }
    DeleteObject(colour);
    return drawn;
  }

 private:
  // drawHDLogo: a GDI+ bitmap scaled into `dest` with bicubic filtering.
  bool drawBitmap(void* bitmap, const Rect& dest) {
    void* graphics = nullptr;
    bool drawn = false;
    if (GdipCreateFromHDC(dc_, &graphics) == 0 && graphics != nullptr) {
      GdipSetInterpolationMode(graphics, kInterpolationHighQualityBicubic);
      drawn = GdipDrawImageRectI(graphics, bitmap, dest.left, dest.top, dest.width(), dest.height()) == 0;
      GdipDeleteGraphics(graphics);
    }
    return drawn;
  }

  // Runs `draw` with a solid brush and no pen, so shapes get no border, then restores both objects
  // before deleting the brush. If the brush can't be created, `draw` isn't called.
  template <class F>
  void withBrushNoPen(Color color, F&& draw) {
    HBRUSH brush = CreateSolidBrush(cref(color));
    if (brush == nullptr) return;
    HGDIOBJ oldBrush = SelectObject(dc_, brush);
    HGDIOBJ oldPen = SelectObject(dc_, GetStockObject(NULL_PEN));
    draw();
    SelectObject(dc_, oldPen);
    SelectObject(dc_, oldBrush);
    DeleteObject(brush);
  }

  // The LCD panel's column header lines up with its rows only with
  // Consolas' pitch (1126/2048 of the em); a stand-in monospace gets the
  // difference as character spacing. Needs the LCD font selected.
  int lcdExtra() {
    // Looks in this canvas first, then in the shared resources, and measures only when neither has
    // a value.
    if (!lcdExtra_ && shared_ != nullptr && shared_->lcdExtra() != nullptr) lcdExtra_ = *shared_->lcdExtra();
    if (!lcdExtra_) {
      // Set before measuring, so Consolas itself or a failed measurement leaves a spacing of 0
      // that is cached like any other result.
      lcdExtra_ = 0;
      if (lstrcmpiW(selectedFace(dc_).c_str(), L"Consolas") != 0) {
        // Spacing already set on the context would be counted in the text extent, so it is zeroed
        // for the measurement.
        const int oldExtra = SetTextCharacterExtra(dc_, 0);
        SIZE size{};
        if (GetTextExtentPoint32W(dc_, L"0000000000", 10, &size) && size.cx > 0) {
          const double target = 1126.0 / 2048.0 * fontSpec(FontName::lcd).height;
          // Ten digits are measured to average out rounding. With a height of 20 the target is
          // about 11.0; if the digits take 120 pixels, the pitch is 12 and the result is -1,
          // drawing the characters closer together.
          lcdExtra_ = static_cast<int>(std::lround(target - size.cx / 10.0));
        }
        SetTextCharacterExtra(dc_, oldExtra);
      }
      if (shared_ != nullptr) shared_->setLcdExtra(*lcdExtra_);
    }
    return *lcdExtra_;
  }

  // A lent font takes precedence and is never stored in fonts_, so the destructor can't delete it.
  // If creation fails the slot stays null and the next text tries again.
  HFONT fontFor(FontName font) {
    if (shared_ != nullptr) {
      if (HFONT lent = shared_->font(font)) return lent;
    }
    HFONT& f = fonts_[static_cast<size_t>(font)];
    if (f == nullptr) f = createFont(dc_, font);
    return f;
  }

  HDC dc_;
  GdiResources* shared_;
  // Indexed by the value of FontName, which must therefore stay below 8.
  std::array<HFONT, 8> fonts_{};
  std::optional<int> lcdExtra_;
  HFONT selected_ = nullptr;         // ours, selected by the last text
  HGDIOBJ originalFont_ = nullptr;  // the context's font before it
};

// Owns a memory context and the 32-bit bitmap selected into it. Drawing is forwarded to an inner
// GdiCanvas on that context, while pixel() and savePNG() read the bitmap's memory directly.
class GdiBitmapCanvas final : public BitmapCanvas {
 public:
  GdiBitmapCanvas(HDC dc, HBITMAP bitmap, HGDIOBJ previous, uint32_t* bits, int w, int h)
      : dc_(dc), bitmap_(bitmap), previous_(previous), bits_(bits), width_(w), height_(h), canvas_(dc) {}
  ~GdiBitmapCanvas() override {
    // The order matters: the inner canvas gives up its font while the context still exists, and
    // the bitmap is deselected before it is deleted. canvas_ is destroyed only after this body,
    // when dc_ is gone; its own restoreFont() then finds nothing to restore and it just deletes
    // its fonts.
    canvas_.restoreFont();
    SelectObject(dc_, previous_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  GdiBitmapCanvas(const GdiBitmapCanvas&) = delete;
  GdiBitmapCanvas& operator=(const GdiBitmapCanvas&) = delete;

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

  int width() const override { return width_; }
  int height() const override { return height_; }

  Color pixel(int x, int y) const override {
    // Coordinates outside the bitmap give a default Color instead of reading past the memory.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return Color();
    // GDI may batch drawing calls; the flush makes them reach the bitmap before its memory is
    // read.
    GdiFlush();
    const uint32_t v = bits_[static_cast<size_t>(y) * width_ + x];  // 0x00RRGGBB
    return rgb(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
  }

  void copyFrom(const BitmapCanvas& source, int x, int y) override {
    const auto* src = dynamic_cast<const GdiBitmapCanvas*>(&source);
    // A source of another BitmapCanvas kind has no context to copy from, and copying a canvas onto
    // itself is ignored.
    if (src == nullptr || src == this) return;
    BitBlt(dc_, x, y, src->width_, src->height_, src->dc_, 0, 0, SRCCOPY);
  }

  base::Status savePNG(const std::string& path) const override {
    std::optional<std::wstring> file = wide(path);
    if (!file) return base::fail("caminho inválido: " + path);
    GdiFlush();
    GdiplusLease lease;
    if (!lease.ok()) return base::fail("não foi possível iniciar o GDI+ para gravar " + path);
    void* image = nullptr;
    // The RGB format makes GDI+ disregard the top byte of each pixel, so the file comes out opaque
    // whatever GDI left there.
    if (GdipCreateBitmapFromScan0(width_, height_, width_ * 4, kPixelFormat32bppRGB, reinterpret_cast<BYTE*>(bits_),
                                  &image) != 0 ||
        image == nullptr)
      return base::fail("não foi possível preparar a imagem para " + path);
    // The status is kept rather than returned at once, so that the image is disposed of on failure
    // too, and before the lease ends.
    const int status = GdipSaveImageToFile(image, file->c_str(), &kPngEncoder, nullptr);
    GdipDisposeImage(image);
    if (status != 0) return std::unexpected(base::errorf("não foi possível gravar %s (GDI+ %d)", path.c_str(), status));
    return {};
  }

 private:
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ previous_;
  // Memory of bitmap_, valid until that is deleted; never freed by itself.
  uint32_t* bits_;
  int width_;
  int height_;
  GdiCanvas canvas_;
};

}  // namespace

// Leases are counted across the process: the first starts GDI+, and later ones just raise the
// count. When startup fails, neither the count nor ok_ is touched, so the next lease tries again.
GdiplusLease::GdiplusLease() {
  std::lock_guard<std::mutex> lock(gdiplusLock);
  if (gdiplusLeases == 0) {
    SonvaleGdipStartupInput input{1, nullptr, FALSE, FALSE};
    ULONG_PTR token = 0;
    if (GdiplusStartup(&token, &input, nullptr) != 0) return;
    gdiplusToken = token;
  }
  ++gdiplusLeases;
  ok_ = true;
}

GdiplusLease::~GdiplusLease() {
  // A lease that never started GDI+ wasn't counted, so it must not lower the count.
  if (!ok_) return;
  std::lock_guard<std::mutex> lock(gdiplusLock);
  if (--gdiplusLeases == 0) {
    // Shutdown happens under the lock, so a lease being taken on another thread waits and then
    // starts GDI+ afresh. Every GDI+ object must be disposed of by now.
    GdiplusShutdown(gdiplusToken);
    gdiplusToken = 0;
  }
}

std::unique_ptr<Canvas> makeGdiCanvas(HDC dc, GdiResources* shared) {
  return std::make_unique<GdiCanvas>(dc, shared);
}

GdiResources::GdiResources() = default;

// Canvases that borrow these fonts must be gone first, since they may still have one selected.
GdiResources::~GdiResources() {
  dropImage();
  for (HFONT& f : fonts_) {
    if (f != nullptr) DeleteObject(f);
    f = nullptr;
  }
}

// Does nothing when the font already exists. The temporary context serves only to try out the
// faces; the font isn't tied to it and outlives it.
void GdiResources::createFont(FontName font) {
  HFONT& f = fonts_[static_cast<size_t>(font)];
  if (f != nullptr) return;
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return;
  // The qualifier is needed because the member function hides the free one of the same name.
  f = ui::createFont(dc, font);
  DeleteDC(dc);
}

// No context may have the font selected at this point. Afterwards font() returns null, and
// canvases create their own instead.
void GdiResources::deleteFont(FontName font) {
  HFONT& f = fonts_[static_cast<size_t>(font)];
  if (f != nullptr) DeleteObject(f);
  f = nullptr;
}

HFONT GdiResources::font(FontName font) const { return fonts_[static_cast<size_t>(font)]; }

// Remembers the image by address for drawImage, so the Image must neither move nor go away before
// dropImage(). The previous image is dropped first, which means that a failure leaves none kept.
bool GdiResources::keepImage(const Image& image) {
  dropImage();
  if (image.empty()) return false;
  auto lease = std::make_unique<GdiplusLease>();
  if (!lease->ok()) return false;
  void* bitmap = nullptr;
  // The bitmap reads the image's own pixels, which the caller keeps alive.
  if (GdipCreateBitmapFromScan0(image.width(), image.height(), image.width() * 4, kPixelFormat32bppPARGB,
                                reinterpret_cast<BYTE*>(const_cast<uint32_t*>(image.pixels().data())),
                                &bitmap) != 0 ||
      bitmap == nullptr)
    return false;
  gdiplus_ = std::move(lease);
  bitmap_ = bitmap;
  image_ = &image;
  return true;
}

void GdiResources::dropImage() {
  // The bitmap has to go before the lease is reset, since that may shut GDI+ down. With nothing
  // kept, the whole method has no effect.
  if (bitmap_ != nullptr) GdipDisposeImage(bitmap_);
  bitmap_ = nullptr;
  image_ = nullptr;
  gdiplus_.reset();
}

// Returns null for a non-positive size or when GDI can't supply the context or the bitmap;
// whatever was created up to then is released.
std::unique_ptr<BitmapCanvas> makeBitmapCanvas(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return nullptr;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(dc);
    return nullptr;
  }
  // The displaced default bitmap is handed to the canvas, which selects it back before deleting
  // its own.
  HGDIOBJ previous = SelectObject(dc, bitmap);
  return std::make_unique<GdiBitmapCanvas>(dc, bitmap, previous, static_cast<uint32_t*>(bits), width, height);
}

Image imageFromIcon(HICON icon) {
  ICONINFO info{};
  // GetIconInfo hands out copies of the icon's bitmaps, which are deleted below on every path. The
  // icon itself remains the caller's.
  if (icon == nullptr || !GetIconInfo(icon, &info)) return Image();
  Image out;
  // A monochrome icon has no colour bitmap, so it yields an empty Image, as does any colour depth
  // other than 32 bits.
  if (info.hbmColor != nullptr) {
    BITMAP bm{};
    if (GetObjectW(info.hbmColor, sizeof(bm), &bm) == sizeof(bm) && bm.bmWidth > 0 && bm.bmHeight > 0 &&
        bm.bmBitsPixel == 32) {
      BITMAPINFO bi{};
      bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      bi.bmiHeader.biWidth = bm.bmWidth;
      bi.bmiHeader.biHeight = -bm.bmHeight;
      bi.bmiHeader.biPlanes = 1;
      bi.bmiHeader.biBitCount = 32;
      bi.bmiHeader.biCompression = BI_RGB;
      std::vector<uint32_t> px(static_cast<size_t>(bm.bmWidth) * bm.bmHeight);
      HDC dc = CreateCompatibleDC(nullptr);
      if (dc != nullptr) {
        // GetDIBits returns the number of rows copied; anything short of the full height is
        // treated as a failure and `out` stays empty.
        if (GetDIBits(dc, info.hbmColor, 0, bm.bmHeight, px.data(), &bi, DIB_RGB_COLORS) == bm.bmHeight) {
          for (uint32_t& p : px) {
            const uint32_t a = p >> 24;
            // Premultiplies with rounding, the reverse of unpremultiply: v = 128 with a = 128
            // gives (16384 + 127) / 255 = 64.
            const auto pre = [a](uint32_t v) { return (v * a + 127) / 255; };
            p = (a << 24) | (pre((p >> 16) & 0xFF) << 16) | (pre((p >> 8) & 0xFF) << 8) | pre(p & 0xFF);
          }
          out = Image(bm.bmWidth, bm.bmHeight, std::move(px));
        }
        DeleteDC(dc);
      }
    }
    DeleteObject(info.hbmColor);
  }
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  return out;
}

base::Result<Image> Image::loadPNG(const std::string& path) {
  std::optional<std::wstring> file = wide(path);
  if (!file) return base::fail("caminho inválido: " + path);
  // The lease outlives the bitmap, which is disposed of before returning; the Image holds its own
  // copy of the pixels.
  GdiplusLease lease;
  if (!lease.ok()) return base::fail("não foi possível iniciar o GDI+ para ler " + path);
  void* bitmap = nullptr;
  if (GdipCreateBitmapFromFile(file->c_str(), &bitmap) != 0 || bitmap == nullptr)
    return base::fail("não foi possível ler a imagem " + path);
  base::Result<Image> image = imageFromGdiplusBitmap(bitmap, path);
  GdipDisposeImage(bitmap);
  return image;
}

base::Result<Image> decodePNG(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return base::fail("imagem PNG vazia");
  // CreateStreamOnHGlobal needs movable memory, which must be locked to obtain a pointer and
  // unlocked again before the stream uses it.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (memory == nullptr) return base::fail("sem memória para a imagem PNG");
  void* p = GlobalLock(memory);
  if (p == nullptr) {
    GlobalFree(memory);
    return base::fail("sem memória para a imagem PNG");
  }
  std::memcpy(p, bytes.data(), bytes.size());
  GlobalUnlock(memory);
  IStream* stream = nullptr;
  if (CreateStreamOnHGlobal(memory, TRUE, &stream) != S_OK || stream == nullptr) {
    // Without a stream the memory is still ours to free; once the stream exists, it owns the
    // memory.
    GlobalFree(memory);
    return base::fail("não foi possível ler a imagem PNG");
  }
  // Starts out as the failure, so a missing lease and a decoding error both end up here unless the
  // block below replaces it.
  base::Result<Image> image = base::fail("não foi possível ler a imagem PNG");
  {
    // The inner scope ends the lease before the stream is released. GDI+ may read from the stream
    // for as long as the bitmap lives, so the bitmap is disposed of first.
    GdiplusLease lease;
    void* bitmap = nullptr;
    if (lease.ok() && GdipCreateBitmapFromStream(stream, &bitmap) == 0 && bitmap != nullptr) {
      image = imageFromGdiplusBitmap(bitmap, "PNG");
      GdipDisposeImage(bitmap);
    }
  }
  stream->Release();  // frees the memory too (fDeleteOnRelease)
  return image;
}

// Nothing to release here: fonts belong to a canvas or to GdiResources, which delete them
// themselves.
void releaseTextCaches() {}

// Runs the same selection as drawing does and reports the face the mapper really gave, which may
// be none of the candidates. The result is "?" when no context or font can be created.
std::string resolvedFontFace(FontName font) {
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return "?";
  std::string face = "?";
  if (HFONT f = createFont(dc, font)) {
    HGDIOBJ old = SelectObject(dc, f);
    const std::wstring w = selectedFace(dc);
    face = base::narrow(w);
    SelectObject(dc, old);
    DeleteObject(f);
  }
  DeleteDC(dc);
  return face;
}

}  // namespace ui
