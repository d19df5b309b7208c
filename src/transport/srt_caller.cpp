/*
 * Opens, uses and closes one libsrt caller socket. open settles what the request leaves out
 * (server address, source address, secret) and hands over to connect, which creates the socket,
 * sets its options, stream ID and passphrase, binds it if a source is given, and only then
 * connects. From creation on, an SrtCaller owns the socket, so an early return closes it. Messages
 * and statistics then go through that object, and moving it moves the ownership.
 */
#include "transport/srt_caller.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "base/cancel.h"

namespace transport {

std::vector<SrtOption> srtCallerOptions(SrtDirection direction, core::Latency latency,
                                        std::optional<core::KeyLength> keyLength) {
  const auto latencyMS = static_cast<std::int32_t>(latency.ms());
  std::vector<SrtOption> options;
  if (direction == SrtDirection::sending) {
    // The transport type stays first: setting it makes libsrt load the live defaults for other
    // options, latency and payload size among them, which would overwrite values set earlier.
    options = {{kSrtoTransType, kSrttLive},          {kSrtoSender, 1},
               {kSrtoLatency, latencyMS},            {kSrtoConnTimeo, kSrtConnectTimeoutMS},
               {kSrtoSndTimeo, kSrtSendTimeoutMS},   {kSrtoPayloadSize, kSrtLivePayloadSize}};
  } else {
    options = {{kSrtoTransType, kSrttLive},
               {kSrtoLatency, latencyMS},
               {kSrtoConnTimeo, kSrtConnectTimeoutMS},
               {kSrtoRcvTimeo, kSrtReceiveTimeoutMS},
               {kSrtoPayloadSize, kSrtLivePayloadSize}};
  }
  if (keyLength) options.push_back({kSrtoPbKeyLen, static_cast<std::int32_t>(keyLength->bytes())});
  return options;
}

std::string srtConnectFailure(const char* connectFailed, int rejectReason, bool encrypted) {
  const char* cause = nullptr;
  if (rejectReason == kSrtRejBadSecret) {
    // For kSrtRejUnsecure only one side has a passphrase. If it is this one, the server did not
    // expect it; if not, the server requires one.
    cause = core::kWrongPassphraseText;
  } else if (rejectReason == kSrtRejUnsecure) {
    cause = encrypted ? core::kPassphraseUnexpectedText : core::kPassphraseRequiredText;
  }
  if (cause == nullptr) return connectFailed;
  return std::string(connectFailed) + ": " + cause;
}

std::string srtCallerStreamID(SrtDirection direction, std::string_view id) {
  return direction == SrtDirection::sending ? publishStreamID(id) : readStreamID(id);
}

std::array<std::uint8_t, 16> srtSocketAddress(std::span<const std::uint8_t> address, std::uint16_t port) {
  std::array<std::uint8_t, 16> sa{};
  // Copied as it lies in memory to keep host order, while the port is split by hand into network
  // order: 8890 is 0x22BA, so sa[2] is 0x22 and sa[3] is 0xBA.
  const std::uint16_t family = 2;  // AF_INET
  std::memcpy(sa.data(), &family, sizeof family);
  sa[2] = static_cast<std::uint8_t>(port >> 8);
  sa[3] = static_cast<std::uint8_t>(port & 0xff);
  if (address.size() == 4) {
    std::copy(address.begin(), address.end(), sa.begin() + 4);
  } else if (address.size() == 16 &&
             std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
             address[10] == 0xff && address[11] == 0xff) {
    std::copy(address.begin() + 12, address.end(), sa.begin() + 4);
  }
  return sa;
}

base::Result<SrtCaller> SrtCaller::open(NativeAudio& native, AudioServer& server, std::stop_token token,
                                        const SrtCallerRequest& request) {
  // Path B has a server of its own (its own address cache); the link's
  // secret is the same on both paths.
  std::shared_ptr<AudioServer> pathB;
  // A plain pointer to either server; pathB is declared outside the branch so that it keeps path
  // B's server alive through the lookup below.
  AudioServer* target = &server;
  if (request.path == core::PathId::b) {
    pathB = server.pathBServer();
    if (!pathB) return base::fail(core::kNoPathBServerText);
    target = pathB.get();
  }
  // connect builds this ID again; checking it here makes a bad one fail before time is spent on
  // the lookup.
  if (auto id = core::pathStreamID(request.path, request.id); !id) return std::unexpected(id.error());
  SrtCallerRequest full = request;
  if (!full.source) {
    auto source = core::parseSourceAddress(server.linkPaths().source(request.path));
    if (!source) return std::unexpected(source.error());
    full.source = *source;
  }
  // A secret in the request wins over the server's. connect does no such filling in, so calling it
  // directly without a secret makes an unencrypted link.
  if (!full.secret) full.secret = server.linkSecret();
  auto ip = target->lookup(request.lookup, token);
  if (!ip) return std::unexpected(ip.error());
  return connect(native, std::move(token), *ip, kAudioServerPort, full);
}

base::Result<SrtCaller> SrtCaller::connect(NativeAudio& native, std::stop_token token,
                                           std::span<const std::uint8_t> address, std::uint16_t port,
                                           const SrtCallerRequest& request) {
  auto loaded = native.loadSrt();
  if (!loaded) return std::unexpected(loaded.error());
  const SrtAPI& api = **loaded;

  auto streamID = core::pathStreamID(request.path, request.id);
  if (!streamID) return std::unexpected(streamID.error());

  const SrtSocket sock = api.createSocket();
  if (sock < 0) return base::fail(request.texts.socketFailed);
  // Owns the socket from here: every way out below closes it, except the
  // one that hands the caller over.
  SrtCaller caller(api, sock, request.direction);

  const std::optional<core::KeyLength> keyLength =
      request.secret ? std::optional(request.secret->keyLength) : std::nullopt;
  // These have to be set before the connection is made. One rejected option ends the attempt, so a
  // link never runs with only part of its settings.
  for (const auto& [option, value] : srtCallerOptions(request.direction, request.latency, keyLength)) {
    if (auto ok = api.option(sock, option, value); !ok) return std::unexpected(ok.error());
  }
  if (!api.setStreamID(sock, srtCallerStreamID(request.direction, *streamID))) {
    return base::fail(request.texts.streamIDRefused);
  }
  // A libsrt built without encryption refuses the option: said as such,
  // since nothing on the server's side could help.
  if (request.secret && !api.setPassphrase(sock, request.secret->passphrase.text())) {
    return base::fail(kPassphraseRefusedByLibraryText);
  }

  // A path's own network: the socket leaves from its source address, which
  // the system's routing then sends out through that address' interface.
  if (request.source) {
    auto bind = api.srtFunction<SrtBindFn>("srt_bind");
    if (!bind) return std::unexpected(bind.error());
    // Port 0 leaves the choice of local port to the system; only the address is fixed.
    const auto local = srtSocketAddress(*request.source, 0);
    if ((*bind)(sock, local.data(), static_cast<int>(local.size())) < 0) {
      return base::fail(std::string(kSourceBindFailedText) + " " + ipv4Text(*request.source));
    }
  }

  // Blocking, bounded by the connection time-out.
  const auto sa = srtSocketAddress(address, port);
  // The last look at the token: the connect call does not take it, so a stop requested meanwhile
  // is noticed only after that call returns, up to kSrtConnectTimeoutMS later.
  if (token.stop_requested()) return std::unexpected(base::stopError(token));
  if (api.connect(sock, sa.data(), static_cast<int>(sa.size())) < 0) {
    // Why the server refused: only a refusal for the encryption gets a
    // text of its own, the one cause the operator has to fix on this side.
    int reason = 0;
    // Asked while the socket is still open, since returning closes it. If the library lacks this
    // function, reason stays 0 and the message is connectFailed alone.
    if (auto rejectReason = api.srtFunction<SrtGetRejectReasonFn>("srt_getrejectreason")) {
      reason = (*rejectReason)(sock);
    }
    return base::fail(srtConnectFailure(request.texts.connectFailed, reason, request.secret.has_value()));
  }

  if (request.direction == SrtDirection::receiving) {
    // Looked up where they are used: the sender never needs them.
    auto recvMsg = api.srtFunction<SrtRecvMsgFn>("srt_recvmsg");
    if (!recvMsg) return std::unexpected(recvMsg.error());
    auto sockState = api.srtFunction<SrtGetSockStateFn>("srt_getsockstate");
    if (!sockState) return std::unexpected(sockState.error());
    caller.recvMsg_ = *recvMsg;
    caller.sockState_ = *sockState;
  }
  // Moves the socket into the result; the local object is left with kSrtInvalidSocket, so its
  // destructor closes nothing.
  return caller;
}

// Takes ownership of the socket but keeps only a pointer to the API, which must outlive this
// object.
SrtCaller::SrtCaller(const SrtAPI& api, SrtSocket socket, SrtDirection direction)
    : api_(&api), socket_(socket), stats_(api, direction) {}

SrtCaller::SrtCaller(SrtCaller&& other) noexcept
    : api_(other.api_),
      socket_(std::exchange(other.socket_, kSrtInvalidSocket)),
      recvMsg_(other.recvMsg_),
      sockState_(other.sockState_),
      stats_(std::move(other.stats_)) {}

SrtCaller& SrtCaller::operator=(SrtCaller&& other) noexcept {
  if (this != &other) {
    // Closes the socket held so far, which would otherwise leak when its handle is overwritten.
    // The self-check above keeps a self-move from closing the live socket.
    close();
    api_ = other.api_;
    socket_ = std::exchange(other.socket_, kSrtInvalidSocket);
    recvMsg_ = other.recvMsg_;
    sockState_ = other.sockState_;
    stats_ = std::move(other.stats_);
  }
  return *this;
}

SrtCaller::~SrtCaller() { close(); }

void SrtCaller::close() {
  if (socket_ == kSrtInvalidSocket) return;
  // The member is reset before the call, so close followed by the destructor reaches libsrt once.
  api_->closeSocket(std::exchange(socket_, kSrtInvalidSocket));
}

bool SrtCaller::sendMessage(std::span<const std::uint8_t> bytes) {
  const int length = static_cast<int>(bytes.size());
  // Time-to-live -1: never dropped; in order.
  return api_->send(socket_, reinterpret_cast<const char*>(bytes.data()), length, -1, 1) == length;
}

int SrtCaller::receiveMessage(std::span<char> into) {
  // recvMsg_ and sockState_ are set only by a receiving connect. On a sender both are null, so
  // neither this method nor connected may be called there.
  return recvMsg_(socket_, into.data(), static_cast<int>(into.size()));
}

bool SrtCaller::connected() const {
  return sockState_(socket_) == static_cast<int>(SrtSockState::connected);
}

// A failed reading returns nullopt without moving the time of the last sample, so the next call
// tries again instead of waiting a full period.
std::optional<SrtStats> SrtCaller::sampleIfDue(std::int64_t nowMS) { return stats_.sampleIfDue(socket_, nowMS); }

}  // namespace transport
