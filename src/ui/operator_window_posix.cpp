// operator_window.h on Linux: the desktop shell is not there yet, so the
// program says so and divadir-cli is the way to run the links.
#include "ui/operator_window.h"

namespace ui {

void WindowPoster::post(uint32_t) {}

bool operatorWindowAvailable() { return false; }

int runOperatorWindow(WindowPoster&, Program&, core::GlobalConfig&, const OperatorWindowOptions&) { return 0; }

}  // namespace ui
