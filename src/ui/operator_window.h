// The operator window program's window side: the shell of this platform
// builds the main window, its controls, the meters, the LCD panel, the
// settings window and the notification-area icon, and runs the message loop
// on the calling thread, with ui::MainWindowLogic deciding what everything
// does. The program behind it (the engine, the updater, the scans) comes in
// as a ui::Program from the composition root.
//
//   ui::WindowPoster poster;            // the engine's observer
//   app::Engine engine(options, poster);
//   ... program over the engine ...
//   int code = ui::runOperatorWindow(poster, program, config, {logoFile});
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "core/config.h"
#include "ui/poster.h"
#include "ui/shell.h"

namespace ui {

// Posts to the main window once it exists; before that, and after it is
// gone, a post does nothing. Callable from any thread.
class WindowPoster final : public Poster {
 public:
  void post(WindowMessage message) override;
  // The toolkit's handle of the main window (null: none).
  std::atomic<void*> window{nullptr};
};

struct OperatorWindowOptions {
  // The logo picture (the runtime directory's "Sonvale-simbolo-HD.png");
  // without it the window icon is drawn in its place.
  std::filesystem::path logoFile;
};

// Whether this platform has the operator window yet.
bool operatorWindowAvailable();

// Makes the drawing resources and the windows, loads the configuration,
// shows the window, starts the 40 ms timer and the background tasks, and
// runs the message loop until the main window is destroyed; then stops the
// timer and releases the logo, fonts and brushes. Returns the exit code.
int runOperatorWindow(WindowPoster& poster, Program& program, core::GlobalConfig& config,
                      const OperatorWindowOptions& options);

}  // namespace ui
