// fs_tree.h on Windows.
#include <windows.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/fs_tree.h"

#include "base/text.h"
#include "platform/win_error.h"

namespace platform {

namespace {

using base::narrow;

// The system's own message for an error code, in the system's language.
std::string osText(DWORD err) { return windowsErrorText(err); }

// Callers hand over the error code as a value, so the thread's last error is read before the
// conversions and the message lookup here can change it.
base::Error pathError(const char* what, const std::filesystem::path& p, DWORD err) {
  return base::errorf("%s %s: %s", what, narrow(p.native()).c_str(), osText(err).c_str());
}

// The first code means the last name is absent, the second that a directory on the way to it is.
// Removal treats both as already done.
bool isMissing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// Removes one tree; returns the first error met (0 when all went). A
// directory that is a reparse point (junction, symbolic link) is removed as
// a link: what it points at is left alone.
DWORD removeTreeAt(const std::wstring& path) {
  // For a link these are the attributes of the link itself, not of its target, which is what the
  // reparse check below depends on.
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    // Nothing at the path counts as success, so removing the same tree twice is fine.
    const DWORD err = GetLastError();
    return isMissing(err) ? 0 : err;
  }
  // Windows refuses to delete a read-only entry. The result is not checked, because a failure here
  // shows up as the error of the delete below.
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  const bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!dir) {
    if (!DeleteFileW(path.c_str())) {
      const DWORD err = GetLastError();
      // Another process may have deleted the file since its attributes were read; the goal is
      // reached all the same.
      return isMissing(err) ? 0 : err;
    }
    return 0;
  }
  // Keeps the first error while the work goes on, so one stuck entry does not spare its siblings.
  DWORD first = 0;
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // The names are gathered first and the search handle closed before anything is deleted: an
    // open search would keep the directory in use, and the listing must not change while it is
    // walked.
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                nullptr, 0);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring_view n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        names.emplace_back(n);
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    } else {
      const DWORD err = GetLastError();
      // No match at all just means there is nothing inside to remove.
      if (err != ERROR_FILE_NOT_FOUND) first = err;
    }
    for (const auto& n : names) {
      // Each child goes through the same checks, so a link found deeper down is not entered
      // either.
      const DWORD err = removeTreeAt(path + L"\\" + n);
      if (first == 0) first = err;
    }
  }
  // Succeeds only on an empty directory or a link. If a child failed with access denied (5), this
  // fails with directory not empty (145), and the 5 is what gets returned, since it names the
  // cause.
  if (!RemoveDirectoryW(path.c_str())) {
    const DWORD err = GetLastError();
    if (!isMissing(err) && first == 0) first = err;
  }
  return first;
}

}  // namespace

base::Result<std::filesystem::path> systemTempDirectory() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  // On success the result is the length without the terminator; when the buffer is too small it is
  // the size needed, terminator included. With 261 characters of room, a result of 300 leads to a
  // second call with a buffer of 300.
  DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.assign(n, L'\0');
    n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  if (n == 0 || n > buf.size()) {
    const DWORD err = GetLastError();
    return std::unexpected(base::errorf("não foi possível achar a pasta temporária: %s", osText(err).c_str()));
  }
  buf.resize(n);
  // GetTempPathW ends with a separator; keep it only for a drive root.
  while (buf.size() > 3 && (buf.back() == L'\\' || buf.back() == L'/')) buf.pop_back();
  return std::filesystem::path(buf);
}

// CreateDirectoryW fails on a name already taken, so checking and creating are one step and two
// processes cannot both get the same directory. The unnamed last argument has no effect here.
base::Result<std::filesystem::path> createUniqueDirectory(const std::filesystem::path& parent,
                                                          std::string_view prefix, unsigned) {
  std::random_device rd;
  std::filesystem::path candidate;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    candidate = parent / (std::string(prefix) + std::to_string(static_cast<std::uint32_t>(rd())));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    const DWORD err = GetLastError();
    // Only a name collision is worth another number; a missing parent or denied access would fail
    // the same way each time.
    if (err != ERROR_ALREADY_EXISTS) return std::unexpected(pathError("não foi possível criar a pasta", candidate, err));
  }
  return std::unexpected(pathError("não foi possível criar a pasta", candidate, ERROR_ALREADY_EXISTS));
}

// The message names the root of the tree, even when the error came from an entry deep inside it.
base::Status removeTree(const std::filesystem::path& path) {
  if (const DWORD err = removeTreeAt(path.native()); err != 0)
    return std::unexpected(pathError("não foi possível remover", path, err));
  return {};
}

// Windows normally refuses to delete a file that is open elsewhere without delete sharing, so such
// a removal can fail.
bool removingFilesInUseIsHarmless() { return false; }

// CREATE_NEW refuses an existing file instead of truncating it, and a share mode of 0 keeps others
// from opening the file until this handle is closed.
base::Result<OutputFile> OutputFile::createExclusive(const std::filesystem::path& path, unsigned) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("não foi possível criar", path, GetLastError()));
  // INVALID_HANDLE_VALUE is -1 as an integer, which is why the methods below take a handle_ of -1
  // to mean no open file.
  return OutputFile(reinterpret_cast<std::intptr_t>(h), path);
}

base::Status OutputFile::write(std::span<const unsigned char> bytes) {
  if (handle_ == -1) return std::unexpected(pathError("não foi possível gravar", path_, ERROR_INVALID_HANDLE));
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so large spans go out in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5.
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr))
      return std::unexpected(pathError("não foi possível gravar", path_, GetLastError()));
    // Success with no progress would keep this loop running forever, so it is turned into an
    // error.
    if (written == 0) return std::unexpected(pathError("não foi possível gravar", path_, ERROR_WRITE_FAULT));
    bytes = bytes.subspan(written);
  }
  return {};
}

// Asks Windows to push its cached data for the file to the device. It needs the open handle, so it
// has to come before close().
base::Status OutputFile::sync() {
  if (handle_ == -1) return std::unexpected(pathError("não foi possível gravar", path_, ERROR_INVALID_HANDLE));
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)))
    return std::unexpected(pathError("não foi possível gravar", path_, GetLastError()));
  return {};
}

base::Status OutputFile::close() {
  if (handle_ == -1) return {};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Cleared before CloseHandle, so the handle is not closed twice even if that call fails; a later
  // close() then returns success.
  handle_ = -1;
  if (!CloseHandle(h)) return std::unexpected(pathError("não foi possível fechar", path_, GetLastError()));
  return {};
}

base::Result<OutputFile> createUniqueFile(const std::filesystem::path& dir, std::string_view prefix,
                                          std::string_view suffix, unsigned) {
  std::random_device rd;
  std::filesystem::path candidate;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name(prefix);
    name += std::to_string(static_cast<std::uint32_t>(rd()));
    name += suffix;
    candidate = dir / std::filesystem::path(base::utf16(name));
    // The handle that created the file is the one returned, so there is no moment at which another
    // process could open or replace it in between.
    HANDLE h = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return OutputFile(reinterpret_cast<std::intptr_t>(h), candidate);
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
      return std::unexpected(pathError("não foi possível criar", candidate, err));
  }
  return std::unexpected(pathError("não foi possível criar", candidate, ERROR_FILE_EXISTS));
}

// Write sharing is left out: opening fails while someone has the file open for writing, and nobody
// can start writing until it is closed.
base::Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  // Shared for reading (and renaming) by others: the file may be the
  // running program itself, which Windows holds open the same way.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("não foi possível abrir", path, GetLastError()));
  return InputFile(reinterpret_cast<std::intptr_t>(h), path);
}

// Makes a single read, which may return less than the span holds. Zero for a non-empty span means
// the end of the file, so callers repeat until then.
base::Result<std::size_t> InputFile::read(std::span<char> into) {
  if (handle_ == -1) return std::unexpected(pathError("não foi possível ler", path_, ERROR_INVALID_HANDLE));
  const DWORD want = into.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(into.size());
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), into.data(), want, &got, nullptr))
    return std::unexpected(pathError("não foi possível ler", path_, GetLastError()));
  return static_cast<std::size_t>(got);
}

// The handle is tested first, so GetLastError is consulted only when the seek itself was tried and
// failed.
base::Status InputFile::rewind() {
  LARGE_INTEGER zero{};
  if (handle_ == -1 || !SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), zero, nullptr, FILE_BEGIN))
    return std::unexpected(
        pathError("não foi possível ler", path_, handle_ == -1 ? ERROR_INVALID_HANDLE : GetLastError()));
  return {};
}

void InputFile::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

base::Status renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // No MOVEFILE_REPLACE_EXISTING: a name already taken is refused.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    // Saved at once, because the path conversions below may change the thread's last error.
    const DWORD err = GetLastError();
    return std::unexpected(base::errorf("não foi possível renomear %s para %s: %s", narrow(from.native()).c_str(),
                                        narrow(to.native()).c_str(), osText(err).c_str()));
  }
  return {};
}

}  // namespace platform
