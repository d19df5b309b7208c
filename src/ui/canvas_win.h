// The canvas on GDI (Windows): over a window's or a memory device context.
// GDI+ serves only to read PNG files, to draw the logo with bicubic scaling
// and to write PNG files.
#pragma once

#include <memory>

#include "ui/canvas.h"

struct HDC__;
struct HICON__;

namespace ui {

// Draws on `dc`, which the caller keeps valid for the canvas' lifetime.
// Coordinates are the device context's own; it must have no world or
// viewport transformation (clip regions are made in device units).
std::unique_ptr<Canvas> makeGdiCanvas(HDC__* dc);

// The pixels of an icon handle (a 32-bit colour image with alpha), for
// drawIcon. Empty when the icon has no such image.
Image imageFromIcon(HICON__* icon);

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

}  // namespace ui
