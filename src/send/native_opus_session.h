// One attempt of the send link with the "opus" codec: capture, encode,
// multiplex, send — until it is cancelled or something fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>

#include "audio/level_meter.h"
#include "audio/wave_in.h"
#include "base/error.h"
#include "core/link_values.h"
#include "transport/audio_server.h"
#include "send/send_link.h"
#include "transport/native_libraries.h"

namespace send {

// The process-wide pieces a native session works with. The engine
// (app::Engine) owns all of them; a session only borrows.
struct NativeSendParts {
  transport::NativeAudio& native;
  transport::AudioServer& server;
  audio::WaveInDriver& waveIn;
  // The state (2 once capture has started), the byte counter and the meter;
  // the state and the meter are written only under link.stopMu.
  SendLink& link;
  // Where a path's outage lines go (a link with two paths).
  std::filesystem::path logDir{};
};

struct NativeSessionArgs {
  std::string input;  // the input list's text
  core::StreamId sendID;
  core::Bitrate bitrate;
  core::Latency latency;
};

// Error texts of the session, in the order the session can meet them.
inline constexpr const char* kSocketFailedText = "falha ao criar conexão de áudio";
inline constexpr const char* kStreamIDRefusedText = "Stream ID rejeitado";
inline constexpr const char* kConnectFailedText = "falha ao conectar o link de áudio";
inline constexpr const char* kOpusConfigFailedText = "falha ao configurar Opus";
inline constexpr const char* kBadCaptureText = "captura inválida";
inline constexpr const char* kSendFailedText = "falha no envio de áudio";
// The session's name in the log (core::LinkRun's prefix, a path's outages).
inline constexpr const char* kNativeSendLogPrefix = "Envio Opus nativo";

// `nativeOpusSession`: returns the error that ended the session (the token's
// own error when it was cancelled). Runs on the caller's thread (capture)
// plus one sender thread that it joins before returning. With two paths
// (AudioServer::linkPaths) each path has its sender (send/path_senders.h):
// capture starts once a path is connected and goes on while any path is.
base::Error nativeOpusSession(std::stop_token token, const NativeSessionArgs& args,
                              const NativeSendParts& parts);

}  // namespace send
