// paths.h on Windows.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>

#include "base/text.h"
#include "platform/paths.h"

#include "platform/win_error.h"

namespace platform {

namespace {

using base::narrow;

std::string pathText(const std::filesystem::path& p) { return narrow(p.native()); }

std::string osText(DWORD err) { return windowsErrorText(err); }

base::Error pathError(const char* what, const std::filesystem::path& p, DWORD err) {
  return base::errorf("%s %s: %s", what, pathText(p).c_str(), osText(err).c_str());
}

DWORD writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return GetLastError();
    // A success that wrote nothing would otherwise repeat this loop forever.
    if (written == 0) return ERROR_WRITE_FAULT;
    data.remove_prefix(written);
  }
  return 0;
}

// For cfg.json in process 4120 the first name is like .cfg.json.tmp-4120-0-00ab34cd. The mask and
// the zero padding give exactly eight hex digits, the form removeStaleStagedFiles looks for, so
// the two must change together. Staying in the target's directory keeps the later move on one
// volume.
std::filesystem::path tempNameFor(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  wchar_t suffix[64];
  std::swprintf(suffix, 64, L".tmp-%lu-%u-%08llx", static_cast<unsigned long>(GetCurrentProcessId()),
                counter.fetch_add(1), static_cast<unsigned long long>(rng() & 0xffffffffULL));
  std::wstring name = L"." + target.filename().native() + suffix;
  return target.parent_path() / name;
}

bool isDirectory(const std::filesystem::path& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would also accept a path
  // that does not exist.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Tries the deepest directory first and climbs only when a parent is missing. For a\b\c with only
// a present, c fails, the recursion creates b, and c is tried again.
DWORD makeDirectories(const std::filesystem::path& dir) {
  if (CreateDirectoryW(dir.c_str(), nullptr)) return 0;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return isDirectory(dir) ? 0 : ERROR_DIRECTORY;
  if (err != ERROR_PATH_NOT_FOUND) return err;
  const auto parent = dir.parent_path();
  // A root is its own parent; stopping here ends the recursion.
  if (parent.empty() || parent == dir) return err;
  if (DWORD perr = makeDirectories(parent); perr != 0) return perr;
  if (CreateDirectoryW(dir.c_str(), nullptr)) return 0;
  err = GetLastError();
  // Someone else may have created it since the first try, which counts as success if it is a
  // directory.
  if (err == ERROR_ALREADY_EXISTS) return isDirectory(dir) ? 0 : ERROR_DIRECTORY;
  return err;
}

}  // namespace

std::string environmentVariable(std::string_view name) {
  return narrow(environmentPath(name).native());
}

std::filesystem::path environmentPath(std::string_view name) {
  const std::wstring key = base::wide(name);
  // With no buffer the call returns the size including the terminator, and 0 when the variable is
  // unset. On success the second call returns the length without it: for abc, size is 4 and n is
  // 3. An n not below size therefore means the buffer was too small.
  DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  while (size != 0) {
    std::wstring value(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), size);
    if (n < size) {
      value.resize(n);
      return std::filesystem::path(value);
    }
    size = n;  // grew in between; try again with the new size
  }
  return {};
}

// The C runtime takes an empty value as a removal, so the second system call puts the variable
// back as present but empty.
bool setEnvironmentVariable(std::string_view name, std::string_view value) {
  const std::wstring key = base::wide(name), val = base::wide(value);
  // Through the C runtime so that getenv and _wgetenv see it too; the runtime
  // passes it on to the process environment.
  return _wputenv_s(key.c_str(), val.c_str()) == 0 &&
         (!val.empty() || SetEnvironmentVariableW(key.c_str(), L""));
}

bool unsetEnvironmentVariable(std::string_view name) {
  const std::wstring key = base::wide(name);
  _wputenv_s(key.c_str(), L"");
  // The runtime call above has usually removed it already, so not finding it here counts as
  // success.
  return SetEnvironmentVariableW(key.c_str(), nullptr) || GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

std::filesystem::path userConfigHome() {
  PWSTR raw = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw)) && raw)
    out = std::filesystem::path(std::wstring(raw));
  // The shell allocates this string and we own it; out already holds a copy.
  if (raw) CoTaskMemFree(raw);
  return out;
}

base::Status createDirectories(const std::filesystem::path& dir, unsigned) {
  if (dir.empty()) return {};
  // Folding . and .. first keeps the climb from creating directories the path only passes through:
  // a\x\..\b becomes a\b, and x is never made.
  if (DWORD err = makeDirectories(dir.lexically_normal()); err != 0)
    return std::unexpected(pathError("não foi possível criar a pasta", dir, err));
  return {};
}

base::Result<StagedFile> stageFile(const std::filesystem::path& target, std::string_view content,
                                   unsigned, FileReach) {
  std::filesystem::path temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = tempNameFor(target);
    // CREATE_NEW refuses an existing name, so no other file is overwritten; only such a clash
    // earns another try. Share mode 0 keeps others from opening the file while it is written.
    h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      err = GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("não foi possível criar", temp, err));

  err = writeAll(h, content);
  // The content must be on disk before the move, or a power cut could leave the target's name on
  // incomplete data.
  if (err == 0 && !FlushFileBuffers(h)) err = GetLastError();
  // Closed on failure too, and before the delete below, which an open handle without delete
  // sharing would block. The first error is the one reported.
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  if (err != 0) {
    DeleteFileW(temp.c_str());
    return std::unexpected(pathError("não foi possível gravar", temp, err));
  }
  return StagedFile{temp, target};
}

// On failure the temporary stays; the caller discards it, as replaceFile does.
base::Status commitStagedFile(const StagedFile& staged) {
  if (!MoveFileExW(staged.temp.c_str(), staged.target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(pathError("não foi possível substituir", staged.target, GetLastError()));
  return {};
}

void discardStagedFile(const StagedFile& staged) { DeleteFileW(staged.temp.c_str()); }

base::Result<AppendFile> AppendFile::open(const std::filesystem::path& file, unsigned) {
  // Append-only access (no FILE_WRITE_DATA) makes the system put every write
  // at the current end of the file, also against other handles.
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(pathError("não foi possível abrir", file, GetLastError()));
  return AppendFile(reinterpret_cast<intptr_t>(h));
}

base::Status AppendFile::write(std::string_view data) {
  if (!isOpen()) return base::fail("arquivo não está aberto");
  // Windows itself places each append-only write atomically at the end, but
  // Wine finds the end and writes there in two steps, so two handles of this
  // process can land on the same offset and overwrite each other. Writers in
  // this process therefore take turns; they are few and write little.
  static std::mutex appendTurn;
  // The lock spans all the pieces writeAll may need and is shared by every AppendFile in this
  // process; writers in other processes do not wait for it.
  std::lock_guard turn(appendTurn);
  if (DWORD err = writeAll(reinterpret_cast<HANDLE>(handle_), data); err != 0)
    return base::fail(osText(err));
  return {};
}

void AppendFile::close() {
  if (handle_ != kNoHandle) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    // Makes a second close, such as the destructor's, do nothing; Windows may by then have given
    // the same handle value to something else.
    handle_ = kNoHandle;
  }
}

}  // namespace platform
