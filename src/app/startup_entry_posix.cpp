// startup_entry.h on Linux: an XDG autostart entry. The desktop session
// runs its Exec line at log-on.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app/startup_entry.h"
#include "platform/process.h"

namespace app {

namespace {

std::filesystem::path autostartDir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / ".config" / "autostart";
}

// The Exec value as it is written in the file: '%' starts a field code and
// is doubled, and a backslash left by the quoting is itself escaped, since
// the key is a string whose "\\" the session reads as one backslash.
std::string execValue(const std::string& commandLine) {
  std::string out;
  for (const char c : commandLine) {
    if (c == '%' || c == '\\') out += c;
    out += c;
  }
  return out;
}

}  // namespace

std::string startupCommandLine(const std::filesystem::path& executable) {
  // Quoted as a desktop entry wants it inside double quotes.
  std::string quoted = "\"";
  for (const char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\" --startup";
}

base::Status setWindowsStartup(bool enable) {
  const std::filesystem::path dir = autostartDir();
  const std::filesystem::path file = dir / kAutostartFileName;
  std::error_code ec;
  if (!enable) {
    if (!std::filesystem::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return base::fail(startupDisableFailedText(ec.value()));
    return {};
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(startupOpenFailedText(ec.value()));
  auto exe = platform::executablePath();
  if (!exe) return std::unexpected(exe.error());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "[Desktop Entry]\nType=Application\nName=DI Vadir Sonvale\nExec=" << execValue(startupCommandLine(*exe))
      << "\nX-GNOME-Autostart-enabled=true\n";
  out.close();
  if (!out) return base::fail(startupEnableFailedText(errno != 0 ? errno : EIO));
  return {};
}

}  // namespace app
