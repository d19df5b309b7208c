// The parts of paths.h that are the same on every system; the system calls
// themselves are in paths_posix.cpp and paths_win.cpp.
#include "platform/paths.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

namespace {

// "<digits>-<digits>-<8 hex digits>": the rest of a name stageFile made.
template <class Char>
bool stagedSuffix(std::basic_string_view<Char> rest) {
  // Both helpers eat the text from the front through the captured reference, so the checks below
  // must run left to right. From 4120-7-00ab34cd they strip 4120, the dash, 7 and the second dash,
  // leaving eight characters for the hex test, which takes lowercase only, as stageFile prints
  // them.
  auto digits = [&rest]() {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  auto dash = [&rest]() {
    if (rest.empty() || rest[0] != '-') return false;
    rest.remove_prefix(1);
    return true;
  };
  if (!digits() || !dash() || !digits() || !dash() || rest.size() != 8) return false;
  return std::all_of(rest.begin(), rest.end(),
                     [](Char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void removeStaleStagedFiles(const std::filesystem::path& target, std::chrono::seconds olderThan) {
  namespace fs = std::filesystem;
  using View = std::basic_string_view<fs::path::value_type>;
  fs::path dir = target.parent_path();
  // A bare file name has no parent, and an empty path cannot be listed.
  if (dir.empty()) dir = ".";
  fs::path prefixPath(".");
  prefixPath += target.filename();
  prefixPath += ".tmp-";
  const View prefix(prefixPath.native());
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    const View text(name.native());
    if (!text.starts_with(prefix) || !stagedSuffix(text.substr(prefix.size()))) continue;
    // Kept apart from ec, so trouble with one entry skips that entry instead of ending the loop.
    std::error_code fec;
    // is_regular_file follows links, so a link to a regular file needs the second test.
    if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    const auto written = fs::last_write_time(it->path(), fec);
    if (fec || now - written < olderThan) continue;
    fs::remove(it->path(), fec);
  }
}

base::Status replaceFile(const std::filesystem::path& target, std::string_view content,
                         unsigned mode, FileReach reach) {
  removeStaleStagedFiles(target, kStaleStagedAge);
  auto staged = stageFile(target, content, mode, reach);
  if (!staged) return std::unexpected(staged.error());
  auto committed = commitStagedFile(*staged);
  // Only a failed commit leaves a temporary to clear here; stageFile removes its own when writing
  // fails.
  if (!committed) discardStagedFile(*staged);
  return committed;
}

// The source is left at kNoHandle, so its destructor closes nothing and the handle keeps one
// owner.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // Frees the handle held so far; without the self test a self-move would close the very one to
    // keep.
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

}  // namespace platform
