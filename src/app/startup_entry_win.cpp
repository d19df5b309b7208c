// startup_entry.h on Windows: the per-user Run value.
#include <windows.h>

#include "app/startup_entry.h"
#include "base/text.h"
#include "platform/process.h"

namespace app {

using base::wide;

std::string startupCommandLine(const std::filesystem::path& executable) {
  // Built up in place: "\"" + a temporary trips GCC 12's bogus -Wrestrict.
  std::string line = "\"";
  // The quotes keep a path with spaces together as one argument. Nothing needs escaping inside
  // them, because a Windows file name cannot contain a double quote.
  line += base::narrow(executable.native());
  line += "\" --startup";
  return line;
}

base::Status setWindowsStartup(bool enable) {
  HKEY key = nullptr;
  const std::wstring path = wide(kRunKeyPath);
  // Opens the key or creates it if absent. KEY_SET_VALUE is enough both to write and to delete a
  // value. Once this succeeds, later failures are stored in result instead of returned at once, so
  // that every path reaches RegCloseKey.
  const LONG opened =
      RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (opened != ERROR_SUCCESS) return base::fail(startupOpenFailedText(static_cast<int>(opened)));
  const std::wstring name = wide(kRunValueName);
  base::Status result;
  if (enable) {
    auto exe = platform::executablePath();
    if (!exe) {
      result = std::unexpected(exe.error());
    } else {
      const std::wstring data = wide(startupCommandLine(*exe));
      // The registry wants the size in bytes with the terminating zero included: 10 characters
      // give (10 + 1) * 2 = 22.
      const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
      const LONG set = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
      if (set != ERROR_SUCCESS) result = base::fail(startupEnableFailedText(static_cast<int>(set)));
    }
  } else {
    const LONG deleted = RegDeleteValueW(key, name.c_str());
    // No entry to remove is what was asked for.
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND)
      result = base::fail(startupDisableFailedText(static_cast<int>(deleted)));
  }
  RegCloseKey(key);
  return result;
}

}  // namespace app
