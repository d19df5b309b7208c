// The program's entry point: DIVadir.exe on Windows, divadir on Linux.
#include <string_view>

#include "app/message_box.h"
#include "app/runtime_archive_data.h"
#include "platform/fs_tree.h"

int main(int argc, char** argv) {
  // Update mode runs without extracting anything; its work arrives with the
  // updater.
  if (argc > 1 && std::string_view(argv[1]) == "--apply-update") return 0;

  auto runtimeDir = app::unpackRuntime();
  if (!runtimeDir) {
    app::msgBox("Falha ao preparar os componentes do DI Vadir: " + runtimeDir.error().text,
                  app::kMessageCaption);
    return 0;
  }

  // The window, the links and the message loop come here. Whatever happens
  // in between, the runtime directory goes last; files still locked stay.
  (void)platform::removeTree(*runtimeDir);
  return 0;
}
