#include "update/updater.h"

#include <system_error>

#include "base/text.h"
#include "core/config.h"
#include "platform/fs_tree.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sha256.h"

namespace update {

std::string upToDateText() { return std::string("Você está usando a versão mais recente: ") + kVersionText + "."; }

std::string startFailedText(const UpdateSite& site) {
  return "Não foi possível iniciar a atualização. Baixe a versão no site " + site.host + ".";
}

std::unique_ptr<platform::HttpClient> updaterHTTP(std::chrono::milliseconds limit, const UpdaterOptions& options) {
  platform::HttpClientOptions o;
  o.overallTimeout = limit;
  o.extraCaFile = options.extraCaFile;
  o.redirectRule = [site = options.site](const std::string& next, std::span<const std::string> via) {
    return updateRedirectRule(site, next, via);
  };
  return std::make_unique<platform::HttpClient>(std::move(o));
}

std::filesystem::path updatesDirectory(const UpdaterOptions& options) {
  if (!options.updatesDir.empty()) return options.updatesDir;
  return core::configDir() / "updates";
}

namespace {

// A path as UTF-8 text (Windows keeps it as UTF-16).
std::string pathText(const std::filesystem::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

base::Result<std::filesystem::path> downloadRelease(const releaseInfo& release, const UpdaterOptions& options,
                                                    std::stop_token token) {
  if (!validRelease(release, options.site)) return base::fail(kBadReleaseText);
  const std::filesystem::path dir = updatesDirectory(options);
  if (auto made = platform::createDirectories(dir, 0700); !made) return std::unexpected(made.error());
  // Executable by its owner: on Linux it is started as it is.
  auto created = platform::createUniqueFile(dir, "sonvale-", ".exe", 0700);
  if (!created) return std::unexpected(created.error());
  platform::OutputFile file = std::move(*created);
  const std::filesystem::path path = file.path();

  auto fetched = [&]() -> base::Status {
    platform::Sha256 hash;
    auto client = updaterHTTP(options.downloadLimit, options);
    platform::HttpRequest request;
    request.url = release.URL;
    // One byte past the announced size is enough to know it is too long.
    request.bodyLimit = static_cast<std::uint64_t>(release.Size) + 1;
    platform::HttpBodySink sink;
    sink.accept = [](int status) { return status == 200; };
    sink.write = [&](std::span<const char> data) -> base::Status {
      hash.update(data);
      return file.write(std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
    };
    auto response = client->get(request, token, sink);
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) return base::fail(kDownloadUnavailableText);
    auto digest = hash.finish();
    if (!digest) return std::unexpected(digest.error());
    if (response->bodyBytes != static_cast<std::uint64_t>(release.Size) ||
        !base::equalFoldASCII(platform::hexLower(*digest), release.SHA256))
      return base::fail(kBadDownloadText);
    if (auto synced = file.sync(); !synced) return synced;
    return file.close();
  }();
  if (!fetched) {
    (void)file.close();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return std::unexpected(fetched.error());
  }
  return path;
}

Updater::Updater(core::UpdateNoticeQueue& notices, UpdaterOptions options)
    : notices_(notices), options_(std::move(options)) {}

Updater::~Updater() {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

bool Updater::claim() {
  bool clear = false;
  return busy_.compare_exchange_strong(clear, true);
}

void Updater::startTask(std::function<void(std::stop_token)> work) {
  std::lock_guard lock(taskMu_);
  // The previous task cleared the busy flag as its very last act, so this
  // join returns at once.
  if (task_.joinable()) task_.join();
  task_ = std::jthread([this, work = std::move(work)](std::stop_token token) {
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false); }
    } release{busy_};
    work(token);
  });
}

void Updater::waitIdle() {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) task_.join();
}

void Updater::checkUpdates(bool interactive) {
  if (!claim()) return;
  startTask([this, interactive](std::stop_token token) { runCheck(interactive, token); });
}

void Updater::downloadProgramUpdate(const releaseInfo& release) {
  if (!claim()) return;
  startTask([this, release](std::stop_token token) { runDownload(release, token); });
}

void Updater::notifyUpdate(core::updateNotice notice) { (void)notices_.send(std::move(notice)); }

void Updater::runCheck(bool interactive, std::stop_token token) {
  auto fetchManifest = [&]() -> base::Result<updateManifest> {
    auto client = updaterHTTP(options_.checkLimit, options_);
    platform::HttpRequest request;
    request.url = options_.site.url("/updates.json");
    request.headers = {{"Cache-Control", "no-cache"}, {"User-Agent", userAgent()}};
    request.bodyLimit = kManifestLimit;
    auto response = client->get(request, token);
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) return base::fail("manifesto indisponível");
    // A document cut off at the limit does not decode.
    return decodeManifest(response->body);
  };
  const auto manifest = fetchManifest();
  if (token.stop_requested()) return;  // the program is closing; nobody would see it
  if (!manifest || manifest->Schema != kSupportedSchema || !validRelease(manifest->Windows, options_.site)) {
    if (interactive) notifyUpdate({nullptr, kCheckFailedText});
    return;
  }
  const releaseInfo& release = manifest->Windows;
  if (release.Build <= kRunningBuild) {
    if (interactive) notifyUpdate({nullptr, upToDateText()});
    return;
  }
  bool firstTime = false;
  {
    std::lock_guard lock(announcedMu_);
    firstTime = announced_.insert(release.Build).second;
  }
  if (firstTime || interactive) notifyUpdate({std::make_shared<releaseInfo>(release), {}});
}

void Updater::runDownload(const releaseInfo& release, std::stop_token token) {
  auto file = downloadRelease(release, options_, token);
  if (token.stop_requested()) return;
  if (!file) {
    notifyUpdate({nullptr, kDownloadFailedText});
    return;
  }
  base::Result<std::filesystem::path> program =
      options_.programPath.empty() ? platform::executablePath() : base::Result<std::filesystem::path>(options_.programPath);
  if (!program) {
    notifyUpdate({nullptr, kProgramNotFoundText});
    return;
  }
  platform::DetachedSpec child;
  child.program = *file;
  child.args = {"--apply-update", std::to_string(platform::currentProcessId()), pathText(*program), release.SHA256};
  child.hidden = true;
  if (!platform::startDetached(child)) {
    notifyUpdate({nullptr, startFailedText(options_.site)});
    return;
  }
  if (options_.closeProgram) options_.closeProgram();
}

}  // namespace update
