// The canvas on GDI (Windows): over a window's or a memory device context.
// GDI+ serves only to read PNG files, to draw the logo with bicubic scaling
// and to write PNG files.
#pragma once

#include <memory>

#include "ui/canvas.h"

struct HDC__;
struct HFONT__;
struct HICON__;

namespace ui {

// Keeps GDI+ started while it lives. Canvas calls that need GDI+ take one
// for their own duration; a program that draws the logo on every paint
// holds one for its lifetime so GDI+ is not started again each time. Leases
// may nest and may be taken on any thread; GDI+ shuts down when the last
// one ends.
class GdiplusLease {
 public:
  GdiplusLease();
  ~GdiplusLease();
  GdiplusLease(const GdiplusLease&) = delete;
  GdiplusLease& operator=(const GdiplusLease&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Drawing resources a window program makes once and lends to every canvas
// it paints with, instead of each canvas making its own: the fonts (each
// created on its own, released on its own or all at the end) and one
// picture kept ready for GDI+ (the logo, drawn on every repaint).
class GdiResources {
 public:
  GdiResources();
  ~GdiResources();  // releases whatever is still held
  GdiResources(const GdiResources&) = delete;
  GdiResources& operator=(const GdiResources&) = delete;

  // Creates the font (once), trying the same stand-ins as a canvas would.
  void createFont(FontName font);
  void deleteFont(FontName font);
  HFONT__* font(FontName font) const;

  // Starts GDI+ and keeps `image` ready to draw; `image` must stay alive and
  // unchanged until dropImage. False (nothing kept, GDI+ not held) when
  // GDI+ does not start or the picture cannot be handed to it.
  bool keepImage(const Image& image);
  // Releases the kept picture and GDI+.
  void dropImage();
  const Image* keptImage() const { return image_; }
  void* keptBitmap() const { return bitmap_; }

  // The LCD font's extra letter spacing, measured once (see canvas_win.cpp).
  int* lcdExtra() { return lcdExtraKnown_ ? &lcdExtra_ : nullptr; }
  void setLcdExtra(int extra) {
    lcdExtra_ = extra;
    lcdExtraKnown_ = true;
  }

 private:
  HFONT__* fonts_[8] = {};
  const Image* image_ = nullptr;
  void* bitmap_ = nullptr;
  std::unique_ptr<GdiplusLease> gdiplus_;
  int lcdExtra_ = 0;
  bool lcdExtraKnown_ = false;
};

// Draws on `dc`, which the caller keeps valid for the canvas' lifetime.
// Coordinates are the device context's own; it must have no world or
// viewport transformation (clip regions are made in device units). With
// `shared`, the canvas draws with its fonts and kept picture; a font it
// lacks is made by the canvas for itself.
std::unique_ptr<Canvas> makeGdiCanvas(HDC__* dc, GdiResources* shared = nullptr);

// The pixels of an icon handle (a 32-bit colour image with alpha), for
// drawIcon. Empty when the icon has no such image.
Image imageFromIcon(HICON__* icon);

}  // namespace ui
