// The canvas on Cairo + Pango (Linux): over any cairo context, such as the
// one a desktop shell hands to its draw handler.
#pragma once

#include <memory>

#include "ui/canvas.h"

typedef struct _cairo cairo_t;

namespace ui {

// Draws on `cr`, which the caller keeps alive for the canvas' lifetime. The
// canvas saves and restores the context around every primitive.
std::unique_ptr<Canvas> makeCairoCanvas(cairo_t* cr);

}  // namespace ui
