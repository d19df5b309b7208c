/*
 * Carries out an update from inside the downloaded program. Control runs from the command-line
 * check, through the wait for the old process, to repeated installation attempts and the restart
 * of the installed program. Each attempt hashes the source, copies it beside the target and swaps
 * names, and it reports failure as a status instead of showing it. Only the update-mode code talks
 * to the user, and only through the callback in its options.
 */
#include "update/install.h"

#include <charconv>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "platform/fs_tree.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "update/release.h"

namespace update {

namespace fs = std::filesystem;

std::string replaceFailedText(std::string_view siteHost) {
  std::string text = "Não foi possível substituir o programa. Feche as outras cópias e baixe a atualização em ";
  text += siteHost;
  text += '.';
  return text;
}

fs::path backupPath(const fs::path& target, std::time_t t) {
  fs::path backup = target;
  backup += ".anterior-" + base::compactLocalTime(t) + ".exe";
  return backup;
}

namespace {

// Going through u8string makes the path read the bytes as UTF-8; a plain char string would be read
// in the platform's narrow encoding, which on Windows can spoil accented folder names.
fs::path pathFromText(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Removes the staging file by its name on every way out; after the second
// rename nothing of that name is left, so nothing is removed.
struct StagingName {
  fs::path path;
  ~StagingName() {
    if (path.empty()) return;
    std::error_code ec;
    // The error code overload keeps the destructor from throwing, and a name that is already gone
    // is no error.
    fs::remove(path, ec);
  }
};

}  // namespace

base::Status installVerifiedUpdate(const fs::path& source, const fs::path& target, std::string_view expectedDigest) {
  auto opened = platform::InputFile::open(source);
  if (!opened) return std::unexpected(opened.error());
  platform::InputFile in = std::move(*opened);

  std::vector<char> buffer(256 * 1024);
  {
    platform::Sha256 hash;
    for (;;) {
      auto n = in.read(buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      hash.update(std::span(buffer.data(), *n));
    }
    auto digest = hash.finish();
    if (!digest) return std::unexpected(digest.error());
    // The digest is compared before anything is created, so a mismatch leaves the target's folder
    // untouched.
    if (!base::equalFoldASCII(platform::hexLower(*digest), expectedDigest)) return base::fail(kBadSignatureText);
  }
  // The copy reads through the same open file that was just hashed. Without the rewind its first
  // read would meet the end of the file and the copy would be empty.
  if (auto back = in.rewind(); !back) return back;

  // The new file gets the installed one's permission bits where there are
  // any (Linux), so it stays executable by whoever could run the old one.
  std::error_code ec;
  const fs::file_status targetStatus = fs::status(target, ec);
  const unsigned mode = ec ? 0755u : static_cast<unsigned>(targetStatus.permissions() & fs::perms::mask);
  // The staging file is made in the target's own folder, so the later renames stay within one
  // directory and move no data.
  auto created = platform::createUniqueFile(target.parent_path(), ".sonvale-update-", ".exe", mode);
  if (!created) return std::unexpected(created.error());
  // Declared outside the block that writes, so on an early return the output file is destroyed
  // first and its name is removed afterwards.
  StagingName staging{created->path()};
  {
    platform::OutputFile out = std::move(*created);
    base::Status copied;
    for (;;) {
      auto n = in.read(buffer);
      if (!n) {
        copied = std::unexpected(n.error());
        break;
      }
      if (*n == 0) break;
      if (copied = out.write(std::span(reinterpret_cast<const unsigned char*>(buffer.data()), *n)); !copied) break;
    }
    // On disk before it takes the program's name.
    if (copied) copied = out.sync();
    // Closed after a failed copy too; the copy's error is returned ahead of the close's, as it
    // came first.
    const base::Status closed = out.close();
    if (!copied) return copied;
    if (!closed) return closed;
  }
  in.close();

  const fs::path backup = backupPath(target, std::time(nullptr));
  // If this rename fails, the program still has its own name and only the staging file has to go.
  if (auto moved = platform::renameNoReplace(target, backup); !moved) return moved;
  if (auto placed = platform::renameNoReplace(staging.path, target); !placed) {
    (void)platform::renameNoReplace(backup, target);
    // The caller gets the error of the failed placing, whatever came of putting the old file back.
    return placed;
  }
  return {};
}

bool runUpdateMode(const std::vector<std::string>& args, const base::Result<fs::path>& source,
                   const UpdateModeOptions& options) {
  if (args.size() < 2 || args[1] != kApplyUpdateArgument) return false;
  // From here on the process only does update work, whatever happens.
  if (args.size() != 5) return true;

  std::uint32_t pid = 0;
  const std::string& pidText = args[2];
  const auto parsed = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  // The whole argument must be a number that fits 32 bits: "12x" stops the parser before its end,
  // and an overflow sets ec.
  if (pidText.empty() || parsed.ec != std::errc() || parsed.ptr != pidText.data() + pidText.size()) return true;

  std::error_code ec;
  const fs::path target = fs::absolute(pathFromText(args[3]), ec).lexically_normal();
  if (ec || args[3].empty()) return true;
  if (!source) return true;
  // A program never replaces itself, under any spelling of its name.
  const auto u8 = [](const fs::path& p) {
    const std::u8string s = p.lexically_normal().u8string();
    return std::string(s.begin(), s.end());
  };
  // The text comparison catches names that differ only in ASCII letter case; equivalent asks the
  // file system and also catches links to the same file.
  if (base::equalFoldASCII(u8(*source), u8(target)) || fs::equivalent(*source, target, ec)) return true;

  switch (platform::waitForProcessEnd(pid, options.oldProcessLimit)) {
    case platform::ProcessWait::ended:
    // A process that can't be found counts as ended, since it may have exited before this one
    // began to wait.
    case platform::ProcessWait::noSuchProcess:
      break;
    case platform::ProcessWait::stillRunning:
    case platform::ProcessWait::failed:
      return true;
  }

  bool installed = false;
  // Each attempt hashes and copies afresh, so nothing carries over from a failed one. With the
  // default options the pauses add up to 20 * 250 ms = 5 seconds.
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (installVerifiedUpdate(*source, target, args[4])) {
      installed = true;
      break;
    }
    std::this_thread::sleep_for(options.pause);
  }
  if (!installed) {
    if (options.showMessage) options.showMessage(replaceFailedText(options.siteHost), kUpdateModeCaption);
    return true;
  }

  platform::DetachedSpec restart;
  restart.program = target;
  restart.workingDirectory = target.parent_path();
  // The installation stands even when the restart fails; the user is then asked to open the
  // program by hand.
  if (!platform::startDetached(restart) && options.showMessage)
    options.showMessage(kInstalledRestartText, kUpdateModeCaption);
  return true;
}

bool handleUpdateMode(std::function<void(std::string_view text, std::string_view caption)> showMessage) {
  const std::vector<std::string> args = platform::processArguments();
  // An ordinary start leaves here, before any options are built.
  if (args.size() < 2 || args[1] != kApplyUpdateArgument) return false;
  UpdateModeOptions options;
  options.siteHost = productUpdateSite().host;
  options.showMessage = std::move(showMessage);
  return runUpdateMode(args, platform::executablePath(), options);
}

}  // namespace update
