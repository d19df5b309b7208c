// The child process test's platform side on Windows: the arguments as
// CommandLineToArgvW reads this process's command line, which is how FFmpeg
// reads its own.
#include <windows.h>
#include <shellapi.h>

#include "base/text.h"
#include "platform/child_process_test_support.h"

namespace childtest {

std::filesystem::path ownExecutable() {
  wchar_t buf[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return std::filesystem::path(std::wstring(buf, n));
}

std::vector<std::string> ownArguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; argv && i < count; ++i) {
    const std::wstring w(argv[i]);
    args.push_back(base::utf8(std::u16string(w.begin(), w.end())));
  }
  if (argv) LocalFree(argv);
  return args;
}

}  // namespace childtest
