// libopus and libsrt, bound at run time from the runtime directory.
//
// Both native links (the Opus sender and the SRT input of the receive
// sessions) call the libraries directly through tables of entry points:
// libsrt's, which every SRT link uses, and libopus', which only the sender
// adds. The declarations below are our own rendering of the libraries'
// public C interfaces (opus.h, srt.h), so the program builds without their
// headers and runs with any build that exports these functions.
//
// One NativeAudio object, owned by the engine (app::Engine), holds the
// libraries: the first load of each does the work, every later call gets
// the same table or the same error for the rest of the process (a failed
// load is never retried), and close() releases them at shutdown
// once no native link is still using them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/dynamic_library.h"

namespace transport {

// ---- libsrt --------------------------------------------------------------

// libsrt's socket handle (SRTSOCKET, a 32-bit integer).
using SrtSocket = std::int32_t;

inline constexpr SrtSocket kSrtInvalidSocket = -1;

// Socket option numbers (SRT_SOCKOPT) that the links set.
inline constexpr int kSrtoSndTimeo = 13;     // SRTO_SNDTIMEO, ms
inline constexpr int kSrtoRcvTimeo = 14;     // SRTO_RCVTIMEO, ms
inline constexpr int kSrtoSender = 21;       // SRTO_SENDER
inline constexpr int kSrtoLatency = 23;      // SRTO_LATENCY, ms
inline constexpr int kSrtoPassphrase = 26;   // SRTO_PASSPHRASE, bytes (10 to 79)
inline constexpr int kSrtoPbKeyLen = 27;     // SRTO_PBKEYLEN, 16, 24 or 32
inline constexpr int kSrtoConnTimeo = 36;    // SRTO_CONNTIMEO, ms
inline constexpr int kSrtoStreamID = 46;     // SRTO_STREAMID, bytes
inline constexpr int kSrtoPayloadSize = 49;  // SRTO_PAYLOADSIZE, bytes
inline constexpr int kSrtoTransType = 50;    // SRTO_TRANSTYPE

inline constexpr std::int32_t kSrttLive = 0;  // SRTT_LIVE
// Seven 188-byte transport packets: the live mode's payload.
inline constexpr std::int32_t kSrtLivePayloadSize = 1316;

// Socket states (SRT_SOCKSTATUS) as srt_getsockstate reports them.
enum class SrtSockState : int {
  init = 1,
  opened = 2,
  listening = 3,
  connecting = 4,
  connected = 5,
  broken = 6,
  closing = 7,
  closed = 8,
  nonexist = 9,
};

// The functions as libsrt exports them. Addresses are struct sockaddr; the
// links pass a 16-byte IPv4 address (family 2, port and address in network
// byte order).
using SrtStartupFn = int();
using SrtCleanupFn = int();
using SrtSetLogLevelFn = void(int level);
inline constexpr int kSrtLogErr = 3;  // LOG_ERR of syslog.h, libsrt's level scale
using SrtCreateSocketFn = SrtSocket();
using SrtSetSockOptFn = int(SrtSocket socket, int level, int option, const void* value, int length);
using SrtGetSockOptFn = int(SrtSocket socket, int level, int option, void* value, int* length);
using SrtConnectFn = int(SrtSocket socket, const void* address, int addressLength);
using SrtSendMsgFn = int(SrtSocket socket, const char* data, int length, int ttl, int inOrder);
using SrtRecvMsgFn = int(SrtSocket socket, char* data, int length);
using SrtGetSockStateFn = int(SrtSocket socket);  // an SrtSockState value
using SrtGetRejectReasonFn = int(SrtSocket socket);  // SRT_REJECT_REASON of a refused connect
// The refusals of the handshake that are about the encryption.
inline constexpr int kSrtRejBadSecret = 10;  // SRT_REJ_BADSECRET: another passphrase
inline constexpr int kSrtRejUnsecure = 11;   // SRT_REJ_UNSECURE: a passphrase on one side only
using SrtCloseFn = int(SrtSocket socket);
// srt_bind: a caller's local address before it connects (a path with a
// source address of its own). Looked up where it is used, like srt_recvmsg.
using SrtBindFn = int(SrtSocket socket, const void* address, int addressLength);

// ---- libopus -------------------------------------------------------------

struct OpusEncoder;  // libopus' own, never looked into

inline constexpr int kOpusOK = 0;
inline constexpr int kOpusApplicationAudio = 2049;
inline constexpr int kOpusSetBitrateRequest = 4002;
inline constexpr int kOpusGetBitrateRequest = 4003;
inline constexpr int kOpusSetVBRRequest = 4006;
inline constexpr int kOpusGetVBRRequest = 4007;
inline constexpr int kOpusSetComplexityRequest = 4010;
inline constexpr int kOpusGetComplexityRequest = 4011;

using OpusEncoderCreateFn = OpusEncoder*(std::int32_t sampleRate, int channels, int application,
                                         int* error);
// Variadic as in libopus: SET requests take one int, GET requests an int*.
using OpusEncoderCtlFn = int(OpusEncoder* encoder, int request, ...);
using OpusEncodeFn = std::int32_t(OpusEncoder* encoder, const std::int16_t* pcm, int samplesPerChannel,
                                  unsigned char* out, std::int32_t outBytes);
using OpusEncoderDestroyFn = void(OpusEncoder* encoder);

// ---- the shared tables --------------------------------------------------

// libsrt's half: all an SRT link needs (transport::SrtCaller). Read-only once
// published, shared by every link without locking.
struct SrtAPI {
  platform::DynamicLibrary srt;
  SrtCreateSocketFn* createSocket = nullptr;
  SrtSetSockOptFn* setOpt = nullptr;
  SrtConnectFn* connect = nullptr;
  SrtSendMsgFn* send = nullptr;
  SrtCloseFn* closeSocket = nullptr;

  // Sets one 32-bit integer option; "opção de conexão %d rejeitada" when
  // libsrt refuses it.
  base::Status option(SrtSocket socket, int option, std::int32_t value) const;

  // SRTO_STREAMID: the text's bytes, no terminating zero. False when refused
  // (each link words that failure its own way).
  bool setStreamID(SrtSocket socket, std::string_view id) const;

  // SRTO_PASSPHRASE: the text's bytes. False when refused. The text is a
  // secret: nothing about it is ever put into an error.
  bool setPassphrase(SrtSocket socket, std::string_view passphrase) const;

  // Any other libsrt export, looked up where it is used (srt_recvmsg,
  // srt_getsockstate); the error is the lookup's.
  template <class Fn>
  base::Result<Fn*> srtFunction(const char* name) const {
    return srt.function<Fn>(name);
  }
};

// libopus' half: only the Opus sender encodes.
struct OpusAPI {
  platform::DynamicLibrary opus;
  OpusEncoderCreateFn* encoderCreate = nullptr;
  OpusEncoderCtlFn* encoderCtl = nullptr;
  OpusEncodeFn* encode = nullptr;
  OpusEncoderDestroyFn* encoderDestroy = nullptr;
};

// nativeAudioAPI: both halves, what the Opus sender loads.
struct NativeAudioAPI : OpusAPI, SrtAPI {};

// Where the two libraries are loaded from: for each, the candidates in order
// of preference (the first that loads is used; if none does, the error is
// the first candidate's).
struct NativeLibraryFiles {
  std::vector<std::string> opus;
  std::vector<std::string> srt;
};

// The product's choice. Windows: opus.dll and srt.dll by full path in the
// runtime directory (the FFmpeg path's directory). Linux: the system's
// libopus.so.0 and libsrt.so.1.5 (else libsrt-gnutls.so.1.5) by soname; the
// directory is not used.
NativeLibraryFiles nativeLibraryFiles(const std::filesystem::path& runtimeDir);

// What shutdown waits for before the libraries can go. The send control and
// the receive sessions own these; each wait returns true when nothing is
// running any more (or nothing ever was) before the deadline.
struct NativeLinks {
  std::function<void()> cancelSend;                      // cancelNativeSend
  std::function<bool(base::Deadline)> waitSendEnded;     // the native send task's end signal
  std::function<bool(base::Deadline)> waitReceiveIdle;   // no receive session in progress
};

// The two libraries are loaded apart, each once: a receive link needs libsrt
// only, so a runtime folder without libopus still receives; the Opus sender
// needs both and loads libopus first, so what it reports when one is missing
// is the same whichever link asked first.
class NativeAudio {
 public:
  enum class State {
    notLoaded,  // nobody asked yet
    loaded,     // a table published (libsrt alone, or both)
    failed,     // a load error kept for the rest of the process
    released,   // closed: libraries released (or there was nothing to release)
    kept,       // closing gave up waiting; the libraries stay until the process ends
  };

  explicit NativeAudio(NativeLibraryFiles files);
  // Releases what closing did not, unless closing had to keep it.
  ~NativeAudio();
  NativeAudio(const NativeAudio&) = delete;
  NativeAudio& operator=(const NativeAudio&) = delete;

  // loadNativeAudio, the sender's: both tables, or the error that stopped
  // the first load (libopus' file first, then libsrt, then libopus'
  // exports). Any thread; concurrent first callers wait for the one that
  // loads. After close() has released the libraries: "transporte de áudio
  // encerrado".
  base::Result<const NativeAudioAPI*> load();

  // The receive side's: libsrt's table alone, or the error that stopped its
  // first load (the same error the sender gets for it).
  base::Result<const SrtAPI*> loadSrt();

  // closeNativeAudio: cancels the native send, waits up to `waitLimit` for
  // the send task and then up to `waitLimit` for the receive sessions; only
  // when both ended does it call srt_cleanup and unload libsrt, then libopus.
  // A library whose load failed (or was never attempted) is not released;
  // libopus stays while libsrt failed the sender. Returns true when nothing
  // is left loaded.
  bool close(const NativeLinks& links, std::chrono::milliseconds waitLimit = std::chrono::seconds(3));

  State state() const;
  // Whether libopus / libsrt is held right now (libopus also after a send's
  // load that failed at libsrt).
  bool holdsOpus() const;
  bool holdsSrt() const;

 private:
  enum class Phase { open, released, kept };

  // libsrt's two steps: its file, then its exports and srt_startup. The
  // sender binds libopus between them.
  base::Status openSrtLocked();
  base::Status startSrtLocked();
  // Releases what loaded whole: libsrt (after srt_cleanup), then libopus.
  void releaseLocked();

  const NativeLibraryFiles files_;
  mutable std::mutex mu_;
  NativeAudioAPI api_;
  bool srtReady_ = false;   // libsrt bound and started
  bool opusReady_ = false;  // libopus bound
  std::optional<base::Error> srtError_;
  std::optional<base::Error> opusError_;
  Phase phase_ = Phase::open;
};

}  // namespace transport
