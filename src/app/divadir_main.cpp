// The program's entry point: DIVadir.exe on Windows, divadir on Linux.
#include "app/message_box.h"
#include "app/runtime_archive_data.h"
#include "app/window_program.h"
#include "base/scope_exit.h"
#include "platform/fs_tree.h"
#include "update/install.h"

int main() {
  // Update mode: the downloaded program replaces the installed one and ends,
  // before anything is extracted, shown or read.
  if (update::handleUpdateMode(app::msgBox)) return 0;

  auto runtimeDir = app::unpackRuntime();
  if (!runtimeDir) {
    app::msgBox("Falha ao preparar os componentes do DI Vadir: " + runtimeDir.error().text,
                  app::kMessageCaption);
    return 0;
  }
  // Whatever happens in between, the runtime directory goes last, after the
  // libraries loaded from it are released; files still locked stay.
  const base::ScopeExit removeRuntime([&] { (void)platform::removeTree(*runtimeDir); });
  return app::runWindowProgram(*runtimeDir);
}
