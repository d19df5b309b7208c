// The values that configure a link, each checked once where it enters the
// program (config.ini, the settings window, the command line) and carried
// typed from there on, so nothing further down applies a rule again.
//
// Each type has one validating way in (fromMS, fromKbps, fromName, from); the
// others are built on it. A default-made value is the program's default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace core {

inline constexpr const char* kInvalidLatencyText = "Digite uma latência de 1 a 10000 ms.";
inline constexpr const char* kInvalidBitrateText = "Use uma taxa de 32, 64, 96, 128, 192 ou 256 kbps.";
inline constexpr const char* kInvalidCodecText = "Use o codec opus ou aac.";
inline constexpr const char* kInvalidStreamIDText =
    "Use até 100 letras, números, ponto, hífen ou _ nos Stream IDs.";
inline constexpr const char* kInvalidServerHostText =
    "Use um nome de servidor (letras, números, ponto e hífen) ou um endereço IPv4 ou IPv6 para o servidor de áudio.";

// A link's latency: 1 to 10000 ms, 300 ms unless chosen.
class Latency {
 public:
  static constexpr int64_t kMinMS = 1;
  static constexpr int64_t kMaxMS = 10000;
  static constexpr int64_t kDefaultMS = 300;

  constexpr Latency() = default;

  // nullopt outside 1 … 10000.
  static std::optional<Latency> fromMS(int64_t ms);
  // A stored value: outside the range it is the default.
  static Latency orDefault(int64_t ms) { return fromMS(ms).value_or(Latency()); }
  // The latency field and --latency: blanks at both ends are ignored, then
  // an optional sign and decimal digits only, in range; else kInvalidLatencyText.
  static base::Result<Latency> parse(std::string_view text);

  constexpr int64_t ms() const { return ms_; }
  bool operator==(const Latency&) const = default;

 private:
  constexpr explicit Latency(int64_t ms) : ms_(ms) {}
  int64_t ms_ = kDefaultMS;
};

// The send link's bit rate in kbit/s: one of the six the sender offers,
// 96 unless chosen.
class Bitrate {
 public:
  static constexpr int64_t kChoices[] = {32, 64, 96, 128, 192, 256};
  static constexpr int64_t kDefaultKbps = 96;

  constexpr Bitrate() = default;

  // nullopt for anything but the six choices.
  static std::optional<Bitrate> fromKbps(int64_t kbps);
  // A stored value: anything else is the default.
  static Bitrate orDefault(int64_t kbps) { return fromKbps(kbps).value_or(Bitrate()); }
  // --bitrate: blanks at both ends ignored, then one of the six; else kInvalidBitrateText.
  static base::Result<Bitrate> parse(std::string_view text);

  constexpr int64_t kbps() const { return kbps_; }
  bool operator==(const Bitrate&) const = default;

 private:
  constexpr explicit Bitrate(int64_t kbps) : kbps_(kbps) {}
  int64_t kbps_ = kDefaultKbps;
};

// How the send link's capture inputs are listed for a codec, and which
// sender starts it.
enum class InputListing { native, ffmpeg };  // the wave-in names, or FFmpeg's device listing
enum class CodecSender { nativeOpus, ffmpeg };

// One row of the codec table: everything the program says or decides about a
// codec is read from here, so a codec is added by adding its row.
struct CodecInfo {
  std::string_view name;      // config.ini and --codec ("opus")
  const char* caption;        // the status line and the LCD title ("OPUS")
  const char* listText;       // its item in the settings window's codec list
  InputListing inputs;
  CodecSender sender;
};

// The send codec: the native Opus sender or FFmpeg's AAC.
class Codec {
 public:
  // Each kind is its row in kCodecTable, in the settings list's order.
  enum Kind { aac, opus };

  constexpr Codec() = default;  // AAC, as a configuration without a codec reads
  constexpr Codec(Kind kind) : kind_(kind) {}

  // A stored value: a row's name in any letter case (Unicode simple case
  // folding, so the long s counts as an s); anything else is the default.
  static Codec fromName(std::string_view name);
  // --codec: blanks at both ends ignored, a row's name in any ASCII letter
  // case; else kInvalidCodecText.
  static base::Result<Codec> parse(std::string_view text);
  // The codec of the settings list's item `index`; nullopt outside the list.
  static std::optional<Codec> fromIndex(int index);

  constexpr Kind kind() const { return kind_; }
  constexpr int index() const { return static_cast<int>(kind_); }
  constexpr const CodecInfo& info() const;
  // As config.ini stores it.
  constexpr std::string_view name() const { return info().name; }
  bool operator==(const Codec&) const = default;

 private:
  Kind kind_ = aac;
};

inline constexpr CodecInfo kCodecTable[] = {
    {"aac", "AAC", "AAC", InputListing::ffmpeg, CodecSender::ffmpeg},
    {"opus", "OPUS", "Opus nativo", InputListing::native, CodecSender::nativeOpus},
};

constexpr const CodecInfo& Codec::info() const { return kCodecTable[static_cast<std::size_t>(kind_)]; }

// A link's name on the audio server: 1 to 100 bytes of ASCII letters,
// digits, ".", "-" and "_".
class StreamId {
 public:
  static constexpr std::size_t kMaxBytes = 100;

  // The text as it stands (callers trim first where their rule says so);
  // the empty text and anything outside the rule give kInvalidStreamIDText.
  static base::Result<StreamId> from(std::string_view text);

  const std::string& text() const { return text_; }
  bool operator==(const StreamId&) const = default;

 private:
  explicit StreamId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The audio server's host: a host name (labels of 1 to 63 ASCII letters,
// digits and hyphens, no hyphen at either end, 253 bytes at most, one
// trailing dot allowed, a last label that is not a number) or an IPv4 (strict
// dotted decimal) or IPv6 literal. It is spliced into the
// SRT address FFmpeg is given and into the DNS-over-HTTPS query, so nothing
// else may get in: a "?", "&" or ":" of its own would change what those say.
bool validServerHost(std::string_view host);
// kInvalidServerHostText unless validServerHost.
base::Status checkServerHost(std::string_view host);

// ---- link encryption --------------------------------------------------------

inline constexpr const char* kInvalidPassphraseText = "Use uma senha de 10 a 79 caracteres.";
inline constexpr const char* kInvalidKeyLengthText = "Use uma chave de 16, 24 ou 32 bytes (AES-128, AES-192 ou AES-256).";

// The SRT passphrase every link is encrypted with: 10 to 79 bytes, SRT's
// own rule (a longer or shorter one is refused by libsrt and by the peers).
// The text is a secret: it never goes to a log, an output or an error text.
class Passphrase {
 public:
  static constexpr std::size_t kMinBytes = 10;
  static constexpr std::size_t kMaxBytes = 79;

  // The text as it stands; outside 10 … 79 bytes (or with a line break or a
  // zero byte, which no file or field could carry back) kInvalidPassphraseText.
  static base::Result<Passphrase> from(std::string_view text);

  const std::string& text() const { return text_; }
  bool operator==(const Passphrase&) const = default;

 private:
  explicit Passphrase(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The AES key length in bytes: 16, 24 or 32; 16 (AES-128), what SRT peers
// default to, unless chosen.
class KeyLength {
 public:
  static constexpr int64_t kChoices[] = {16, 24, 32};
  static constexpr int64_t kDefaultBytes = 16;

  constexpr KeyLength() = default;
  static std::optional<KeyLength> fromBytes(int64_t bytes);
  static KeyLength orDefault(int64_t bytes) { return fromBytes(bytes).value_or(KeyLength()); }
  // key_length and --key-length: blanks at both ends ignored, one of the
  // three; else kInvalidKeyLengthText.
  static base::Result<KeyLength> parse(std::string_view text);

  constexpr int64_t bytes() const { return bytes_; }
  bool operator==(const KeyLength&) const = default;

 private:
  constexpr explicit KeyLength(int64_t bytes) : bytes_(bytes) {}
  int64_t bytes_ = kDefaultBytes;
};

// What encrypts the links: the passphrase and the key length.
struct LinkSecret {
  Passphrase passphrase;
  KeyLength keyLength;
  bool operator==(const LinkSecret&) const = default;
};

// Why the audio server refused a link for its encryption. They are the
// causes an operator must act on, and the same cause repeats on every retry
// (core::LinkRun writes such a cause to the log once, not every 1.5 s).
inline constexpr const char* kWrongPassphraseText = "senha SRT incorreta (o servidor de áudio recusou a conexão)";
inline constexpr const char* kPassphraseRequiredText = "o servidor de áudio exige uma senha SRT e este link não tem";
inline constexpr const char* kPassphraseUnexpectedText =
    "este link usa uma senha SRT e o servidor de áudio não usa criptografia";
// Whether an error text is (or wraps) one of the three.
bool isLinkSecretRefusal(std::string_view errorText);

// An ID field's rule: empty (the link is simply not configured) or a valid
// StreamId.
bool validStreamIDField(std::string_view id);

}  // namespace core
