// The update check and the download: background tasks that fetch the
// manifest and a release from the update site and report to the window
// thread only through the update notice queue. One task at a time: the busy
// flag makes a check and a download exclusive, and a request that finds it
// set is dropped without a word.
//
//   update::Updater updater(notices, {.closeProgram = [] { post the window's close message }});
//   updater.checkUpdates(false);                  // 3 s after start-up
//   ... window thread, on the update notice message: update::showUpdateNotice(...)
//
// The updater owns its task: destroying it stops a check or download under
// way (the HTTP exchange ends at once, a partial download is removed) and
// waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "core/update_notice.h"
#include "platform/http_client.h"
#include "update/release.h"

namespace update {

inline constexpr std::chrono::milliseconds kCheckLimit{8000};
inline constexpr std::chrono::milliseconds kDownloadLimit{300000};
inline constexpr std::uint64_t kManifestLimit = 65536;

// Texts of the notices (shown by showUpdateNotice).
inline constexpr const char* kCheckFailedText =
    "Não foi possível consultar as atualizações. Tente novamente mais tarde.";
std::string upToDateText();  // "Você está usando a versão mais recente: 8.4.0."
inline constexpr const char* kDownloadFailedText =
    "Não foi possível baixar e verificar a atualização. Tente novamente mais tarde.";
inline constexpr const char* kProgramNotFoundText = "Não foi possível localizar o programa para atualizar.";
std::string startFailedText(const UpdateSite& site);  // "... Baixe a versão no site <host>."

// Errors of downloadRelease (never shown; the download task shows its own).
inline constexpr const char* kBadReleaseText = "release inválida";
inline constexpr const char* kDownloadUnavailableText = "download indisponível";
inline constexpr const char* kBadDownloadText = "integridade do download inválida";

struct UpdaterOptions {
  UpdateSite site = productUpdateSite();
  // Where downloads go; empty: the configuration directory's "updates".
  std::filesystem::path updatesDir;
  // For tests only: an extra certificate authority for the test site.
  std::filesystem::path extraCaFile;
  // The product keeps kCheckLimit and kDownloadLimit; tests shorten them.
  std::chrono::milliseconds checkLimit = kCheckLimit;
  std::chrono::milliseconds downloadLimit = kDownloadLimit;
  // The installed program that update mode replaces; empty: this process's
  // own executable. Tests name a file of their own.
  std::filesystem::path programPath;
  // Asks the main window to close (posts its close message) once the update-mode process has
  // started. It must only post: it is called on the download task.
  std::function<void()> closeProgram;
};

// The HTTP client of the check and the download: the overall limit covers
// connection, redirects and the body; redirects follow updateRedirectRule.
std::unique_ptr<platform::HttpClient> updaterHTTP(std::chrono::milliseconds limit, const UpdaterOptions& options);

// The updates directory of these options.
std::filesystem::path updatesDirectory(const UpdaterOptions& options);

// Downloads the release into a new "sonvale-<n>.exe" in the updates
// directory, hashing it as it is written; never holds it in memory. Returns
// the file's path only when its length and SHA-256 are the release's; on any
// failure the file is removed.
base::Result<std::filesystem::path> downloadRelease(const releaseInfo& release, const UpdaterOptions& options,
                                                    std::stop_token token);

class Updater {
 public:
  explicit Updater(core::UpdateNoticeQueue& notices, UpdaterOptions options = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Any thread; returns at once. Interactive: asked for by the operator
  // (every outcome is told), otherwise silent (only a newer build not yet
  // offered in this run is told).
  void checkUpdates(bool interactive);

  // Window thread (the operator accepted the offer); returns at once.
  // Downloads, verifies, starts the downloaded program in update mode and
  // asks the window to close.
  void downloadProgramUpdate(const releaseInfo& release);

  bool busy() const { return busy_.load(); }

  // Waits until the task under way (if any) has ended. For tests and for a
  // shell that wants to be sure nothing runs any more.
  void waitIdle();

  const UpdaterOptions& options() const { return options_; }

 private:
  bool claim();
  void startTask(std::function<void(std::stop_token)> work);
  void runCheck(bool interactive, std::stop_token token);
  void runDownload(const releaseInfo& release, std::stop_token token);
  void notifyUpdate(core::updateNotice notice);

  core::UpdateNoticeQueue& notices_;
  const UpdaterOptions options_;
  std::atomic<bool> busy_{false};
  std::mutex announcedMu_;
  std::set<std::int64_t> announced_;
  std::mutex taskMu_;
  std::jthread task_;
};

}  // namespace update
