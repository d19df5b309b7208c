// One SRT caller socket to the audio server, for any link.
//
// Every link reaches the server the same way: find its address, make a
// caller socket with the link's options and stream ID, connect within the
// connection time-out, then send or receive messages and sample SRT's
// figures from the task that owns the socket, and close it on every way
// out. SrtCaller is that sequence, written once; a link says only which way
// its audio flows, its ID, its latency, how it finds the server and how it
// words the failures.
//
//   auto caller = transport::SrtCaller::open(native, server, token,
//       {transport::SrtDirection::receiving, "estudio", latency, transport::ServerLookup::raced, texts});
//   if (!caller) return caller.error();
//   char buffer[transport::kSrtLivePayloadSize];
//   const int n = caller->receiveMessage(buffer);   // < 1: nothing within the receive time-out
//   if (n < 1 && !caller->connected()) ... the link broke ...
//   if (auto s = caller->sampleIfDue(base::unixMillis())) stats.publish(*s);
//   // the destructor (or close()) closes the socket
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/link_paths.h"
#include "core/link_values.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"
#include "transport/srt_stats.h"

namespace transport {

// How long a caller waits for the server to accept it, on every link.
inline constexpr std::int32_t kSrtConnectTimeoutMS = 1500;
// A sending caller: a message libsrt cannot take within this ends the link.
inline constexpr std::int32_t kSrtSendTimeoutMS = 500;
// A receiving caller: a receive returns at least this often, so its reader
// notices a stop and can tell a gap in the stream from a broken link.
inline constexpr std::int32_t kSrtReceiveTimeoutMS = 200;

// libsrt could not bind the socket to a path's source address (not one of
// this computer's, or taken).
inline constexpr const char* kSourceBindFailedText = "não foi possível sair pelo endereço de origem";

// libsrt refused the passphrase: a build without encryption.
inline constexpr const char* kPassphraseRefusedByLibraryText =
    "a biblioteca SRT não aceitou a senha (compilada sem criptografia)";

// How a link words its caller's failures (the log shows them).
struct SrtCallerTexts {
  const char* socketFailed;     // srt_create_socket failed
  const char* streamIDRefused;  // libsrt refused the stream ID
  const char* connectFailed;    // srt_connect failed: unreachable, refused or no answer in time
};

struct SrtCallerRequest {
  SrtDirection direction;  // sending publishes the ID, receiving reads it
  std::string id;          // the link's ID, without "publish:" / "read:"
  core::Latency latency;
  ServerLookup lookup;     // how open() finds the server
  SrtCallerTexts texts;
  // The link's encryption; open() takes the server's (AudioServer::linkSecret)
  // when the request has none.
  std::optional<core::LinkSecret> secret = std::nullopt;
  // Which of the link's paths (core/link_paths.h): path B reaches the
  // server's path B server (AudioServer::pathBServer) with the ID and
  // core::kPathBSuffix.
  core::PathId path = core::PathId::a;
  // The local address the socket binds to before connecting; open() takes
  // the path's source address (AudioServer::linkPaths) when the request has
  // none. nullopt: the system chooses.
  std::optional<IPv4> source = std::nullopt;
};

// One integer socket option and its value.
struct SrtOption {
  int option;
  std::int32_t value;
};

// The integer options of a caller, in the order they are set (the stream ID
// follows them). Both: live transport, the latency, the connection time-out
// and the live payload size; a sender adds the sender flag and the send
// time-out, a receiver the receive time-out.
// With a key length (an encrypted link) SRTO_PBKEYLEN follows them; the
// passphrase itself, a text, is set after the integers.
std::vector<SrtOption> srtCallerOptions(SrtDirection direction, core::Latency latency,
                                        std::optional<core::KeyLength> keyLength = std::nullopt);

// What a refused connect says, from libsrt's reject reason: the encryption
// causes (core::kWrongPassphraseText, kPassphraseRequiredText,
// kPassphraseUnexpectedText) after the link's own `connectFailed` text,
// anything else that text alone. `encrypted`: whether this side had a
// passphrase, which tells "required" from "unexpected".
std::string srtConnectFailure(const char* connectFailed, int rejectReason, bool encrypted);

// The stream ID the server routes by: "publish:" + ID when sending, "read:"
// + ID when receiving.
std::string srtCallerStreamID(SrtDirection direction, std::string_view id);

// The 16-byte IPv4 socket address srt_connect gets, built by hand so no
// socket header is needed: family 2 (host order, as sa_family is), the port
// big-endian, the address, eight zeros. `address` is a 4-byte IPv4 address
// or its 16-byte IPv4-mapped form; anything else gives 0.0.0.0.
std::array<std::uint8_t, 16> srtSocketAddress(std::span<const std::uint8_t> address, std::uint16_t port);

class SrtCaller {
 public:
  // Finds the server by the request's rule and connects to it on port 8890.
  // Errors, in the order they can happen: for path B core::kNoPathBServerText
  // and core::kPathBIDTooLongText, the path's source address' rule
  // (core::kInvalidSourceAddressText), the lookup's, the libsrt load's,
  // texts.socketFailed, "opção de conexão %d rejeitada", texts.streamIDRefused,
  // "senha SRT rejeitada pela biblioteca SRT" (a libsrt built without
  // encryption), the token's own (checked just before connecting),
  // texts.connectFailed (with the encryption cause, srtConnectFailure),
  // and for a receiver a lookup error of srt_recvmsg / srt_getsockstate.
  static base::Result<SrtCaller> open(NativeAudio& native, AudioServer& server, std::stop_token token,
                                      const SrtCallerRequest& request);
  // The same without the lookup, to a known address and port.
  static base::Result<SrtCaller> connect(NativeAudio& native, std::stop_token token,
                                         std::span<const std::uint8_t> address, std::uint16_t port,
                                         const SrtCallerRequest& request);

  SrtCaller(SrtCaller&& other) noexcept;
  SrtCaller& operator=(SrtCaller&& other) noexcept;
  SrtCaller(const SrtCaller&) = delete;
  SrtCaller& operator=(const SrtCaller&) = delete;
  ~SrtCaller();  // close()

  // One message, never dropped, in order; true when libsrt took all of it
  // (a send blocked for the send time-out is false).
  bool sendMessage(std::span<const std::uint8_t> bytes);
  // One message into `into` (a receiver); the byte count, < 1 when nothing
  // came within the receive time-out or the link broke (connected() tells).
  int receiveMessage(std::span<char> into);
  // Whether libsrt still holds the socket as connected (a receiver).
  bool connected() const;

  // SRT's figures when a second has passed since the last sample (at once
  // the first time); from the task that owns the caller only.
  std::optional<SrtStats> sampleIfDue(std::int64_t nowMS);

  // srt_close, once; later calls do nothing.
  void close();

 private:
  SrtCaller(const SrtAPI& api, SrtSocket socket, SrtDirection direction);

  const SrtAPI* api_;
  SrtSocket socket_;
  SrtRecvMsgFn* recvMsg_ = nullptr;
  SrtGetSockStateFn* sockState_ = nullptr;
  SrtStatsReader stats_;
};

}  // namespace transport
