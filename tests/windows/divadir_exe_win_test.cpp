// DIVadir.exe itself, started the way Windows starts it, with a temporary
// folder of its own (TEMP and TMP), checked from outside the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_tree.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = std::chrono::seconds(120);

fs::path programPath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf).parent_path() / L"DIVadir.exe";
}

bool nameIs(const std::wstring& entry, const wchar_t* name) {
  const std::size_t n = wcslen(name);
  if (entry.size() <= n || entry[n] != L'=') return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
  }
  return true;
}

// This process's environment with TEMP and TMP pointing at temp.
std::wstring environmentWithTemp(const fs::path& temp) {
  std::vector<std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring v(p);
      if (!nameIs(v, L"TEMP") && !nameIs(v, L"TMP")) vars.push_back(v);
    }
    FreeEnvironmentStringsW(block);
  }
  vars.push_back(L"TEMP=" + temp.native());
  vars.push_back(L"TMP=" + temp.native());
  std::sort(vars.begin(), vars.end(), [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring out;
  for (const auto& v : vars) {
    out += v;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

struct Child {
  PROCESS_INFORMATION pi{};
  ~Child() {
    if (pi.hProcess) {
      if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 10000);
      }
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
};

bool start(Child& child, const std::wstring& args, const fs::path& temp) {
  std::wstring cmd = L"\"" + programPath().native() + L"\"" + (args.empty() ? L"" : L" " + args);
  std::wstring env = environmentWithTemp(temp);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  return CreateProcessW(programPath().c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        env.data(), nullptr, &si, &child.pi) != 0;
}

// The exit code, or nothing when the program is still running at the deadline.
std::optional<DWORD> waitForExit(const Child& child) {
  if (WaitForSingleObject(child.pi.hProcess, static_cast<DWORD>(std::chrono::milliseconds(kDeadline).count())) !=
      WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(child.pi.hProcess, &code);
  return code;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

struct FoundBox {
  DWORD pid = 0;
  HWND box = nullptr;
  std::wstring caption;
  std::vector<std::wstring> texts;
};

// The message box (dialog class #32770) of the given process, with the texts
// of its static controls.
std::optional<FoundBox> findMessageBox(DWORD pid) {
  FoundBox found;
  found.pid = pid;
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<FoundBox*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        // Only once shown: while it is being built its texts are not set yet.
        if (owner != f->pid || wcscmp(cls, L"#32770") != 0 || !IsWindowVisible(w)) return TRUE;
        f->box = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  if (!found.box) return std::nullopt;
  wchar_t buf[1024] = {};
  GetWindowTextW(found.box, buf, 1024);
  found.caption = buf;
  EnumChildWindows(
      found.box,
      [](HWND w, LPARAM lp) -> BOOL {
        wchar_t cls[64] = {}, text[1024] = {};
        GetClassNameW(w, cls, 64);
        if (_wcsicmp(cls, L"Static") == 0 && GetWindowTextW(w, text, 1024) > 0)
          reinterpret_cast<FoundBox*>(lp)->texts.emplace_back(text);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

class DivadirExe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(programPath())) << programPath();
    auto sys = platform::systemTempDirectory();
    ASSERT_TRUE(sys) << sys.error().text;
    auto d = platform::createUniqueDirectory(*sys, "divadir-exe-test-", 0700);
    ASSERT_TRUE(d) << d.error().text;
    root_ = *d;
    temp_ = root_ / L"temp";
    fs::create_directory(temp_);
  }
  void TearDown() override { (void)platform::removeTree(root_); }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp_)) out.push_back(narrow(e.path().filename().native()));
    return out;
  }

  fs::path root_, temp_;
};

TEST_F(DivadirExe, ExitsNormallyAndLeavesNoRuntimeDirectory) {
  for (const wchar_t* args : {L"", L"--startup"}) {
    Child child;
    ASSERT_TRUE(start(child, args, temp_)) << GetLastError();
    const auto code = waitForExit(child);
    ASSERT_TRUE(code) << "DIVadir.exe did not end";
    EXPECT_EQ(*code, 0u);
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}

// The product is one file: besides Windows' own DLLs it may need nothing,
// neither the MinGW runtime nor a zlib1.dll (which a Wine prefix may happen
// to have, hiding the fault from every other test).
TEST(DivadirExeImports, OnlySystemLibraries) {
  HMODULE image = LoadLibraryExW(programPath().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(image, nullptr) << GetLastError();
  const auto* base = reinterpret_cast<const unsigned char*>(image);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<std::string> dlls;
  for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d)
    dlls.emplace_back(reinterpret_cast<const char*>(base + d->Name));
  FreeLibrary(image);
  EXPECT_FALSE(dlls.empty());
  for (std::string dll : dlls) {
    for (auto& c : dll) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(dll.rfind("lib", 0) != 0 && dll.find("zlib") == std::string::npos &&
                dll.find("pthread") == std::string::npos)
        << "DIVadir.exe needs " << dll;
  }
}

TEST_F(DivadirExe, UpdateModeExtractsNothing) {
  // A temporary folder that cannot hold anything: an extraction would fail
  // with a message box; update mode returns at once.
  Child child;
  ASSERT_TRUE(start(child, L"--apply-update 1234 C:\\x\\DIVadir.exe 00", root_ / L"nao-existe"));
  const auto code = waitForExit(child);
  ASSERT_TRUE(code) << "DIVadir.exe did not end";
  EXPECT_EQ(*code, 0u);
}

// Whether windows can be shown at all (Wine without an X display cannot).
bool canShowWindows() {
  HWND w = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (!w) return false;
  DestroyWindow(w);
  return true;
}

TEST_F(DivadirExe, FailedExtractionShowsOneMessageBox) {
  if (!canShowWindows()) GTEST_SKIP() << "no display to show a message box on";
  Child child;
  ASSERT_TRUE(start(child, L"", root_ / L"nao-existe"));
  std::optional<FoundBox> box;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!(box = findMessageBox(child.pi.dwProcessId)) && std::chrono::steady_clock::now() < deadline &&
         WaitForSingleObject(child.pi.hProcess, 50) == WAIT_TIMEOUT) {
  }
  ASSERT_TRUE(box) << "no message box";
  EXPECT_EQ(narrow(box->caption), "DI Vadir Sonvale");
  std::string all;
  for (const auto& t : box->texts) all += narrow(t) + "\n";
  EXPECT_NE(all.find("Falha ao preparar os componentes do DI Vadir: "), std::string::npos) << all;
  EXPECT_NE(all.find("nao-existe"), std::string::npos) << all;
  // Dismissing it ends the program normally.
  PostMessageW(box->box, WM_COMMAND, IDOK, 0);
  const auto code = waitForExit(child);
  ASSERT_TRUE(code) << "DIVadir.exe did not end after the message box";
  EXPECT_EQ(*code, 0u);
}

}  // namespace
