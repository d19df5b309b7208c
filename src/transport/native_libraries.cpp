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

template <class Fn>
bool bindExport(const platform::DynamicLibrary& lib, const char* name, Fn*& slot,
          std::optional<base::Error>& error) {
  auto f = lib.function<Fn>(name);
  if (!f) {
    error = f.error();
    return false;
  }
  slot = *f;
  return true;
}

[[maybe_unused]] std::string utf8Path(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

base::Status NativeAudioAPI::option(SrtSocket socket, int option, std::int32_t value) const {
  if (setOpt(socket, 0, option, &value, static_cast<int>(sizeof value)) < 0)
    return std::unexpected(base::errorf("opção de conexão %d rejeitada", option));
  return {};
}

bool NativeAudioAPI::setStreamID(SrtSocket socket, std::string_view id) const {
  return setOpt(socket, 0, kSrtoStreamID, id.data(), static_cast<int>(id.size())) >= 0;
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
  if (state_ == State::kept) {
    // Some link never came back; its thread may still be inside libsrt when
    // the process ends, so the code must stay mapped.
    api_.srt.abandon();
    api_.opus.abandon();
    return;
  }
  if (state_ == State::loaded) releaseLocked();
  api_.srt.close();
  api_.opus.close();
}

base::Result<const NativeAudioAPI*> NativeAudio::load() {
  std::lock_guard lock(mu_);
  switch (state_) {
    case State::loaded:
    case State::kept:
      return &api_;
    case State::failed:
      return std::unexpected(*error_);
    case State::released:
      return base::fail("transporte de áudio encerrado");
    case State::notLoaded:
      break;
  }
  auto r = loadLocked();
  if (r) {
    state_ = State::loaded;
  } else {
    error_ = r.error();
    state_ = State::failed;
  }
  return r;
}

base::Result<const NativeAudioAPI*> NativeAudio::loadLocked() {
  auto opus = openFirst(files_.opus);
  if (!opus) return std::unexpected(opus.error());
  api_.opus = std::move(*opus);

  // From here on libopus stays loaded whatever happens: a failed load is
  // kept as it is for the rest of the process and releases nothing.
  auto srt = openFirst(files_.srt);
  if (!srt) return std::unexpected(srt.error());
  api_.srt = std::move(*srt);

  std::optional<base::Error> error;
  const bool bound = bindExport(api_.opus, "opus_encoder_create", api_.encoderCreate, error) &&
                     bindExport(api_.opus, "opus_encoder_ctl", api_.encoderCtl, error) &&
                     bindExport(api_.opus, "opus_encode", api_.encode, error) &&
                     bindExport(api_.opus, "opus_encoder_destroy", api_.encoderDestroy, error) &&
                     bindExport(api_.srt, "srt_create_socket", api_.createSocket, error) &&
                     bindExport(api_.srt, "srt_setsockopt", api_.setOpt, error) &&
                     bindExport(api_.srt, "srt_connect", api_.connect, error) &&
                     bindExport(api_.srt, "srt_sendmsg", api_.send, error) &&
                     bindExport(api_.srt, "srt_close", api_.closeSocket, error);
  if (!bound) return std::unexpected(*error);

  auto startup = api_.srt.function<SrtStartupFn>("srt_startup");
  if (!startup) return std::unexpected(startup.error());
  // 1 means another user of libsrt in this process started it first.
  if ((*startup)() < 0) return base::fail("falha ao iniciar o transporte de áudio");
  // libsrt logs warnings on standard error by default, some of them several
  // times a second on a healthy receive link; only its errors are worth a
  // line. Optional: a build without the call just logs more.
  if (auto setLogLevel = api_.srt.function<SrtSetLogLevelFn>("srt_setloglevel")) (*setLogLevel)(kSrtLogErr);
  return &api_;
}

void NativeAudio::releaseLocked() {
  if (auto cleanup = api_.srt.function<SrtCleanupFn>("srt_cleanup")) (*cleanup)();
  api_.srt.close();
  api_.opus.close();
}

bool NativeAudio::close(const NativeLinks& links, std::chrono::milliseconds waitLimit) {
  if (links.cancelSend) links.cancelSend();
  const auto gaveUp = [this] {
    std::lock_guard lock(mu_);
    if (state_ == State::loaded) state_ = State::kept;
    return false;
  };
  if (links.waitSendEnded && !links.waitSendEnded(base::deadlineIn(waitLimit))) return gaveUp();
  if (links.waitReceiveIdle && !links.waitReceiveIdle(base::deadlineIn(waitLimit))) return gaveUp();

  std::lock_guard lock(mu_);
  switch (state_) {
    case State::loaded:
      releaseLocked();
      state_ = State::released;
      return true;
    case State::notLoaded:
      // Nothing was ever loaded; a link starting after shutdown must not
      // load the libraries now.
      state_ = State::released;
      return true;
    case State::failed:
      return !api_.opus.isOpen() && !api_.srt.isOpen();
    case State::released:
      return true;
    case State::kept:
      return false;
  }
  return false;
}

NativeAudio::State NativeAudio::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool NativeAudio::holdsOpus() const {
  std::lock_guard lock(mu_);
  return api_.opus.isOpen();
}

}  // namespace transport
