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
#include "support/program_driver_win.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = std::chrono::seconds(120);

fs::path programPath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf).parent_path() / L"DIVadir.exe";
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
  }
  void TearDown() override { (void)platform::removeTree(root_); }

  fs::path root_;
};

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
  // with a message box; update mode (here refusing a short command line)
  // returns at once.
  testsupport::Program child;
  ASSERT_TRUE(child.start(programPath(), L"--apply-update 1234 C:\\x\\DIVadir.exe", root_ / L"nao-existe"));
  const auto code = child.waitForExit(kDeadline);
  ASSERT_TRUE(code) << "DIVadir.exe did not end";
  EXPECT_EQ(*code, 0u);
}

TEST_F(DivadirExe, FailedExtractionShowsOneMessageBox) {
  if (!testsupport::canShowWindows()) GTEST_SKIP() << "no display to show a message box on";
  testsupport::Program child;
  ASSERT_TRUE(child.start(programPath(), L"", root_ / L"nao-existe"));
  const auto box = testsupport::waitForMessageBox(child, kDeadline);
  ASSERT_TRUE(box) << "no message box";
  EXPECT_EQ(box->captionText(), "DI Vadir Sonvale");
  const std::string all = box->allText();
  EXPECT_NE(all.find("Falha ao preparar os componentes do DI Vadir: "), std::string::npos) << all;
  EXPECT_NE(all.find("nao-existe"), std::string::npos) << all;
  // Dismissing it ends the program normally.
  testsupport::answer(*box, IDOK);
  const auto code = child.waitForExit(kDeadline);
  ASSERT_TRUE(code) << "DIVadir.exe did not end after the message box";
  EXPECT_EQ(*code, 0u);
}

}  // namespace
