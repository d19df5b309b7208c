#include "transport/native_libraries.h"

#include <utility>

namespace transport {

namespace {

// The first candidate that loads; if none does, the first candidate's error,
// which names the library the product is built around.
base::Result<platform::DynamicLibrary> openFirst(const std::vector<std::string>& candidates) {
  std::optional<base::Error> first;
  for (const auto& file : candidates) {
    auto lib = platform::DynamicLibrary::open(file);
    if (lib) return lib;
    if (!first) first = lib.error();
  }
  if (!first) return base::fail("nenhuma biblioteca indicada");
  return std::unexpected(*first);
}

constexpr const char* kClosedText = "transporte de áudio encerrado";

// A library's failed load is its result for the rest of the process.
std::unexpected<base::Error> keep(std::optional<base::Error>& result, base::Error error) {
  result = std::move(error);
  return std::unexpected(*result);
}

[[maybe_unused]] std::string utf8Path(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

base::Status SrtAPI::option(SrtSocket socket, int option, std::int32_t value) const {
  if (setOpt(socket, 0, option, &value, static_cast<int>(sizeof value)) < 0)
    return std::unexpected(base::errorf("opção de conexão %d rejeitada", option));
  return {};
}

bool SrtAPI::setStreamID(SrtSocket socket, std::string_view id) const {
  return setOpt(socket, 0, kSrtoStreamID, id.data(), static_cast<int>(id.size())) >= 0;
}

bool SrtAPI::setPassphrase(SrtSocket socket, std::string_view passphrase) const {
  return setOpt(socket, 0, kSrtoPassphrase, passphrase.data(), static_cast<int>(passphrase.size())) >= 0;
}

NativeLibraryFiles nativeLibraryFiles(const std::filesystem::path& runtimeDir) {
#ifdef _WIN32
  return NativeLibraryFiles{{utf8Path(runtimeDir / L"opus.dll")}, {utf8Path(runtimeDir / L"srt.dll")}};
#else
  (void)runtimeDir;
  return NativeLibraryFiles{{"libopus.so.0"}, {"libsrt.so.1.5", "libsrt-gnutls.so.1.5"}};
#endif
}

NativeAudio::NativeAudio(NativeLibraryFiles files) : files_(std::move(files)) {}

NativeAudio::~NativeAudio() {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kept) {
    // Some link never came back; its thread may still be inside libsrt when
    // the process ends, so the code must stay mapped.
    api_.srt.abandon();
    api_.opus.abandon();
    return;
  }
  releaseLocked();
  api_.srt.close();
  api_.opus.close();
}

base::Result<const NativeAudioAPI*> NativeAudio::load() {
  std::lock_guard lock(mu_);
  if (opusError_) return std::unexpected(*opusError_);
  if (!api_.opus.isOpen()) {
    if (phase_ != Phase::open) return base::fail(kClosedText);
    auto opus = openFirst(files_.opus);
    if (!opus) return keep(opusError_, opus.error());
    api_.opus = std::move(*opus);
  }
  // From here on libopus stays loaded whatever happens: a failed load is
  // kept as it is for the rest of the process and releases nothing. Its
  // exports are looked at once libsrt's file is there, as they always were,
  // so a folder without libsrt reports that whatever else is wrong.
  if (auto opened = openSrtLocked(); !opened) return std::unexpected(opened.error());
  if (!opusReady_) {
    OpusAPI& o = api_;
    const platform::Export table[] = {
        {"opus_encoder_create", o.encoderCreate},
        {"opus_encoder_ctl", o.encoderCtl},
        {"opus_encode", o.encode},
        {"opus_encoder_destroy", o.encoderDestroy},
    };
    if (auto bound = o.opus.bind(table); !bound) return keep(opusError_, bound.error().error);
    opusReady_ = true;
  }
  if (auto started = startSrtLocked(); !started) return std::unexpected(started.error());
  return &api_;
}

base::Result<const SrtAPI*> NativeAudio::loadSrt() {
  std::lock_guard lock(mu_);
  if (auto opened = openSrtLocked(); !opened) return std::unexpected(opened.error());
  if (auto started = startSrtLocked(); !started) return std::unexpected(started.error());
  return &api_;
}

base::Status NativeAudio::openSrtLocked() {
  if (srtError_) return std::unexpected(*srtError_);
  if (api_.srt.isOpen()) return {};
  if (phase_ != Phase::open) return base::fail(kClosedText);
  auto srt = openFirst(files_.srt);
  if (!srt) return keep(srtError_, srt.error());
  api_.srt = std::move(*srt);
  return {};
}

base::Status NativeAudio::startSrtLocked() {
  if (srtError_) return std::unexpected(*srtError_);
  if (srtReady_) return {};
  SrtAPI& a = api_;
  const platform::Export table[] = {
      {"srt_create_socket", a.createSocket},
      {"srt_setsockopt", a.setOpt},
      {"srt_connect", a.connect},
      {"srt_sendmsg", a.send},
      {"srt_close", a.closeSocket},
  };
  if (auto bound = a.srt.bind(table); !bound) return keep(srtError_, bound.error().error);
  auto startup = a.srt.function<SrtStartupFn>("srt_startup");
  if (!startup) return keep(srtError_, startup.error());
  // 1 means another user of libsrt in this process started it first.
  if ((*startup)() < 0) return keep(srtError_, base::Error("falha ao iniciar o transporte de áudio"));
  // libsrt logs warnings on standard error by default, some of them several
  // times a second on a healthy receive link; only its errors are worth a
  // line. Optional: a build without the call just logs more.
  if (auto setLogLevel = a.srt.function<SrtSetLogLevelFn>("srt_setloglevel")) (*setLogLevel)(kSrtLogErr);
  srtReady_ = true;
  return {};
}

void NativeAudio::releaseLocked() {
  if (srtReady_) {
    if (auto cleanup = api_.srt.function<SrtCleanupFn>("srt_cleanup")) (*cleanup)();
    api_.srt.close();
    srtReady_ = false;
  }
  if (opusReady_) {
    api_.opus.close();
    opusReady_ = false;
  }
}

bool NativeAudio::close(const NativeLinks& links, std::chrono::milliseconds waitLimit) {
  if (links.cancelSend) links.cancelSend();
  const auto gaveUp = [this] {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::open && (srtReady_ || opusReady_)) phase_ = Phase::kept;
    return false;
  };
  if (links.waitSendEnded && !links.waitSendEnded(base::deadlineIn(waitLimit))) return gaveUp();
  if (links.waitReceiveIdle && !links.waitReceiveIdle(base::deadlineIn(waitLimit))) return gaveUp();

  std::lock_guard lock(mu_);
  if (phase_ == Phase::kept) return false;
  // What loaded goes; a library whose load failed stays as that load left
  // it. Nothing loads after this: a link starting after shutdown must not.
  releaseLocked();
  phase_ = Phase::released;
  return !api_.opus.isOpen() && !api_.srt.isOpen();
}

NativeAudio::State NativeAudio::state() const {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kept) return State::kept;
  if (opusError_ || srtError_) return State::failed;
  if (phase_ == Phase::released) return State::released;
  if (srtReady_ || opusReady_) return State::loaded;
  return State::notLoaded;
}

bool NativeAudio::holdsOpus() const {
  std::lock_guard lock(mu_);
  return api_.opus.isOpen();
}

bool NativeAudio::holdsSrt() const {
  std::lock_guard lock(mu_);
  return api_.srt.isOpen();
}

}  // namespace transport
