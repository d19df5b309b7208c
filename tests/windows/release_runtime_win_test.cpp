// A release build: DIVadir.exe configured with DIVADIR_RUNTIME_DIR carries
// the runtime folder's ffmpeg.exe, opus.dll and srt.dll in its archive (the
// same bytes as the folder's), and under Wine extracts them into its
// runtime directory at start and removes them at exit. The extraction is
// watched from outside, through the folder's change notifications, because
// the program removes everything again before it ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/zip_reader.h"
#include "support/console_child.h"
#include "support/program_driver_win.h"
#include "support/test_folder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::programFolder;
using namespace std::chrono_literals;

const char* const kCarried[] = {"ffmpeg.exe", "opus.dll", "srt.dll"};

#ifdef DIVADIR_TEST_RUNTIME_DIR
// The folder the build packed, as this process reaches it (Z: is the host's root).
fs::path runtimeFolder() {
  std::wstring w = L"Z:";
  for (const char c : std::string(DIVADIR_TEST_RUNTIME_DIR)) w.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return w;
}
#else
fs::path runtimeFolder() { return {}; }
#endif

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The zip archive inside an executable: its end record is the last one in
// the file whose central directory checks out; the archive starts where the
// record's offsets say it must.
std::span<const unsigned char> archiveIn(const std::string& exe) {
  const auto* b = reinterpret_cast<const unsigned char*>(exe.data());
  for (std::size_t at = exe.rfind("PK\x05\x06"); at != std::string::npos && at > 0; at = exe.rfind("PK\x05\x06", at - 1)) {
    if (at + 22 > exe.size()) continue;
    const std::uint32_t cdSize = le32(b + at + 12);
    const std::uint32_t cdOffset = le32(b + at + 16);
    if (std::uint64_t(cdSize) + cdOffset > at) continue;
    const std::size_t start = at - cdSize - cdOffset;
    if (std::memcmp(b + at - cdSize, "PK\x01\x02", 4) != 0 || std::memcmp(b + start, "PK\x03\x04", 4) != 0) continue;
    return {b + start, at + 22 + le16(b + at + 20) - start};
  }
  return {};
}

// Change notifications of a folder and everything below it, collected on a
// thread of their own until stopped.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& dir) {
    dir_ = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (dir_ == INVALID_HANDLE_VALUE || !event_) return;
    if (!arm()) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~FolderWatch() {
    thread_ = {};
    if (dir_ != INVALID_HANDLE_VALUE) {
      CancelIoEx(dir_, &ov_);
      DWORD n = 0;
      GetOverlappedResult(dir_, &ov_, &n, TRUE);
      CloseHandle(dir_);
    }
    if (event_) CloseHandle(event_);
  }
  bool ok() const { return thread_.joinable(); }

  // Relative path (lower case, "\" separators) -> the actions seen for it.
  std::map<std::string, std::vector<DWORD>> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool arm() {
    ResetEvent(event_);
    ov_ = {};
    ov_.hEvent = event_;
    const DWORD what = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
    return ReadDirectoryChangesW(dir_, buf_, sizeof buf_, TRUE, what, nullptr, &ov_, nullptr) != 0;
  }
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (WaitForSingleObject(event_, 50) != WAIT_OBJECT_0) continue;
      DWORD n = 0;
      if (!GetOverlappedResult(dir_, &ov_, &n, FALSE)) return;
      for (std::size_t at = 0; n > 0;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf_ + at);
        std::u16string name(reinterpret_cast<const char16_t*>(info->FileName), info->FileNameLength / 2);
        std::string text = base::utf8(name);
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        {
          std::lock_guard lock(mu_);
          seen_[text].push_back(info->Action);
        }
        if (!info->NextEntryOffset) break;
        at += info->NextEntryOffset;
      }
      if (!arm()) return;
    }
  }

  HANDLE dir_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED ov_{};
  alignas(DWORD) unsigned char buf_[64 * 1024];
  mutable std::mutex mu_;
  std::map<std::string, std::vector<DWORD>> seen_;
  std::jthread thread_;
};

class ReleaseRuntimeTest : public fixture::FolderTest<> {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (runtimeFolder().empty()) GTEST_SKIP() << "not a release build: DIVADIR_RUNTIME_DIR is empty";
  }
};

TEST_F(ReleaseRuntimeTest, ArchiveCarriesTheFoldersFiles) {
  const std::string exe = readAll(programFolder() / "DIVadir.exe");
  const auto bytes = archiveIn(exe);
  ASSERT_FALSE(bytes.empty()) << "no zip archive in DIVadir.exe";
  auto zip = platform::ZipReader::open(bytes);
  ASSERT_TRUE(zip) << zip.error().text;
  for (const char* name : kCarried) {
    SCOPED_TRACE(name);
    const std::string file = readAll(runtimeFolder() / name);
    ASSERT_FALSE(file.empty()) << (runtimeFolder() / name);
    const auto& entries = zip->entries();
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    ASSERT_NE(it, entries.end()) << "DIVadir.exe does not carry " << name;
    EXPECT_EQ(it->uncompressedSize, file.size());
    const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(file.data()), static_cast<uInt>(file.size()));
    EXPECT_EQ(it->crc32, crc);
  }
}

// The archive holds the runtime folder and nothing else: in particular not
// the tests' libVLC stand-in that sits beside the runner (bin/libvlc-standin),
// nor any libvlc.dll the folder itself does not have.
TEST_F(ReleaseRuntimeTest, ArchiveHoldsTheRuntimeFolderAndNothingElse) {
  const std::string exe = readAll(programFolder() / "DIVadir.exe");
  auto zip = platform::ZipReader::open(archiveIn(exe));
  ASSERT_TRUE(zip) << zip.error().text;
  std::vector<std::string> packed;
  for (const auto& e : zip->entries()) {
    if (!e.name.ends_with("/")) packed.push_back(e.name);
  }
  std::vector<std::string> folder;
  for (const auto& f : fs::recursive_directory_iterator(runtimeFolder())) {
    if (f.is_regular_file()) folder.push_back(base::utf8(f.path().lexically_relative(runtimeFolder()).generic_u16string()));
  }
  // The build may add its own generated files (the logo): every file of the
  // folder is there, and every other entry is not a libVLC.
  std::sort(packed.begin(), packed.end());
  std::sort(folder.begin(), folder.end());
  for (const auto& f : folder) EXPECT_TRUE(std::binary_search(packed.begin(), packed.end(), f)) << f;
  const bool folderHasVLC = fs::exists(runtimeFolder() / "vlc" / "libvlc.dll");
  for (const auto& name : packed) {
    if (std::binary_search(folder.begin(), folder.end(), name)) continue;
    const std::string base = name.substr(name.rfind('/') + 1);
    EXPECT_NE(base, "libvlc.dll") << name;
    EXPECT_NE(base, "libvlccore.dll") << name;
    EXPECT_EQ(name.find("standin"), std::string::npos) << name;
  }
  // Without a packager's VLC the archive's vlc/ holds only the texts the
  // build adds (its licence files): no library, no plugin.
  if (!folderHasVLC) {
    for (const auto& name : packed) EXPECT_FALSE(name.starts_with("vlc/") && name.ends_with(".dll")) << name;
  }
  // The stand-in beside the runner is not a file of the folder either.
  const fs::path standin = programFolder() / "libvlc-standin" / "libvlc.dll";
  if (fs::exists(standin)) {
    const std::string bytes = readAll(standin);
    for (const auto& e : zip->entries()) {
      EXPECT_FALSE(e.uncompressedSize == bytes.size() &&
                   e.crc32 == crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())))
          << e.name << " is the stand-in";
    }
  }
}

TEST_F(ReleaseRuntimeTest, ExtractsThemAtStartAndRemovesThemAtExit) {
  if (!testsupport::canShowWindows()) GTEST_SKIP() << "no display for DIVadir.exe's window";
  const fs::path temp = dir_ / "temp";
  fs::create_directories(temp);
  FolderWatch watch(temp);
  ASSERT_TRUE(watch.ok()) << GetLastError();

  auto program = testsupport::ConsoleChild::start({.program = programFolder() / L"DIVadir.exe",
                                                  .args = {},
                                                  .workDir = dir_,
                                                  .env = {{L"TEMP", temp.native()}, {L"TMP", temp.native()}}});
  ASSERT_TRUE(program) << program.error().text;
  // The window is up once the runtime is in place; closing it ends the program.
  HWND window = nullptr;
  ASSERT_TRUE(fixture::waitUntil(
      [&] { return (window = testsupport::findWindowOf((*program)->pid(), testsupport::kMainWindowClass)) != nullptr; },
      120s, 50ms))
      << "no main window";
  PostMessageW(window, WM_CLOSE, 0, 0);
  const auto code = (*program)->waitForExit(120s);
  ASSERT_TRUE(code) << "DIVadir.exe did not end";
  EXPECT_EQ(*code, 0u);
  // The notifications of the last removals may still be on their way.
  const auto removedEverything = [&] {
    const auto seen = watch.seen();
    return std::all_of(std::begin(kCarried), std::end(kCarried), [&](const char* name) {
      return std::any_of(seen.begin(), seen.end(), [&](const auto& s) {
        return s.first.ends_with(std::string("\\") + name) &&
               std::count(s.second.begin(), s.second.end(), FILE_ACTION_REMOVED) > 0;
      });
    });
  };
  fixture::waitUntil(removedEverything, 10s, 20ms);

  const auto seen = watch.seen();
  std::string all;
  for (const auto& [name, actions] : seen) all += name + "\n";
  for (const char* name : kCarried) {
    SCOPED_TRACE(name);
    const auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) {
      return s.first.starts_with("sonvale-divadir-") && s.first.ends_with(std::string("\\") + name) &&
             std::count(s.first.begin(), s.first.end(), '\\') == 1;
    });
    ASSERT_NE(it, seen.end()) << "not extracted into the runtime directory; seen:\n" << all;
    const auto& actions = it->second;
    const auto added = std::find(actions.begin(), actions.end(), FILE_ACTION_ADDED);
    const auto removed = std::find(actions.begin(), actions.end(), FILE_ACTION_REMOVED);
    EXPECT_NE(added, actions.end());
    EXPECT_NE(removed, actions.end());
    EXPECT_LT(added, removed);
  }
  EXPECT_TRUE(fs::is_empty(temp)) << fs::directory_iterator(temp)->path();
}

}  // namespace
