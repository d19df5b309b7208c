// Where the window program's updates come from. On Windows the program
// updates itself from the update site (update/updater.h). On Linux it is
// installed from a package, and a Windows release is no update for it: the
// settings window's "Atualizações" says so, and no silent check runs.
#pragma once

namespace app {

inline constexpr const char* kPackageUpdatesText =
    "Neste sistema, as atualizações do DI Vadir Sonvale chegam pelo gerenciador de pacotes do sistema "
    "(por exemplo, apt). Use-o para instalar a versão mais recente.";

// True where the system's package manager brings the updates.
bool updatesFromPackage();

}  // namespace app
