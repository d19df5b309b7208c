// Start at log-on: the entry that starts the program when the operator logs
// on, written or removed at every save of the settings. It runs the quoted
// full path of the running executable followed by "--startup" (which the
// program ignores: a log-on start is like any other).
//
// Windows: the value "SonvaleDIVadir" (REG_SZ) under the per-user key
// Software\Microsoft\Windows\CurrentVersion\Run. Linux: an XDG autostart
// entry, $XDG_CONFIG_HOME/autostart/sonvale-divadir.desktop.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace app {

inline constexpr const char* kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "SonvaleDIVadir";
inline constexpr const char* kAutostartFileName = "sonvale-divadir.desktop";

// The entry's failures, with the system's result code.
std::string startupOpenFailedText(int code);     // the entry's place cannot be opened or made
std::string startupEnableFailedText(int code);   // the entry cannot be written
std::string startupDisableFailedText(int code);  // the entry exists and cannot be removed

// The command line of the entry: the quoted executable path and "--startup".
std::string startupCommandLine(const std::filesystem::path& executable);

// `setWindowsStartup`: writes the entry (with the running executable's path)
// or removes it; removing an entry that is not there succeeds.
base::Status setWindowsStartup(bool enable);

}  // namespace app
