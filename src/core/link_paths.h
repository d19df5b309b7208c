// Two paths for one link: the same stream sent and read over two networks
// at once, so a packet lost or late on one is taken from the other.
//
// Path A is the link as it always was: the audio server of the build (or
// --server), its stream ID. Path B is optional (config.ini's server_b): a
// second audio server, or the same server reached through another network,
// where the link publishes and reads its ID followed by kPathBSuffix. Each
// path may leave through a local address of its own (source_a, source_b),
// so the two really take different networks.
//
//   core::LinkPaths paths = core::linkPathsOf(cfg);
//   if (paths.twoPaths()) ... core::pathStreamID(core::PathId::b, "estudio") == "estudio_b"
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "core/link_values.h"
#include "core/srt_figures.h"

namespace core {

enum class PathId : std::uint8_t { a, b };
inline constexpr std::array kAllPaths{PathId::a, PathId::b};
// The paths' names in divadir-cli's JSON ("a", "b") and in the log ("A", "B").
inline constexpr std::array kPathNames{"a", "b"};
inline constexpr std::array kPathLogNames{"A", "B"};
constexpr std::size_t pathIndex(PathId path) { return static_cast<std::size_t>(path); }
constexpr const char* pathName(PathId path) { return kPathNames[pathIndex(path)]; }
constexpr const char* pathLogName(PathId path) { return kPathLogNames[pathIndex(path)]; }

// Path B's stream ID is the link's ID followed by this, whatever server it
// reaches: a server takes one publisher per ID, so one server reached over
// two networks takes both publishes, and two installations agree on the ID
// without comparing host names. "_" is within the IDs' own characters.
inline constexpr std::string_view kPathBSuffix = "_b";
// The longest link ID that still has a path B: the ID with the suffix stays
// within the 100 bytes every stream ID is held to.
inline constexpr std::size_t kMaxPathBLinkIDBytes = StreamId::kMaxBytes - kPathBSuffix.size();

inline constexpr const char* kPathBIDTooLongText =
    "caminho B indisponível: o Stream ID passa de 98 caracteres e não comporta o sufixo _b";
inline constexpr const char* kInvalidSourceAddressText =
    "Endereço de origem inválido: use um endereço IPv4 deste computador, como 192.168.0.10.";
inline constexpr const char* kNoPathBServerText = "caminho B sem servidor (server_b)";

// The stream ID a path publishes or reads for the link's `id`: the ID
// itself on path A, the ID and kPathBSuffix on path B (kPathBIDTooLongText
// when that would pass 100 bytes).
base::Result<std::string> pathStreamID(PathId path, std::string_view id);

// A path's local source address: strict dotted IPv4 ("192.168.0.10"); the
// empty text is none (the system chooses). kInvalidSourceAddressText for
// anything else.
base::Result<std::optional<std::array<std::uint8_t, 4>>> parseSourceAddress(std::string_view text);
base::Status checkSourceAddress(std::string_view text);

// The paths of every link, from the settings (config.ini's server_b,
// source_a, source_b; core::linkPathsOf). A link has two paths when
// serverB is set.
struct LinkPaths {
  std::string serverB;
  std::string sourceA;
  std::string sourceB;

  bool twoPaths() const { return !serverB.empty(); }
  const std::string& source(PathId path) const { return path == PathId::a ? sourceA : sourceB; }
  bool operator==(const LinkPaths&) const = default;
};

// One path of a link at the moment of the snapshot.
struct PathSnapshot {
  PathId path = PathId::a;
  bool up = false;           // its socket is connected now
  int64_t downSinceMS = 0;   // unix ms since when it has been down (0: up, or never tried)
  std::optional<SrtStats> srt;  // the latest fresh SRT sample of this path's socket
  int64_t packetsFirst = 0;     // receive: messages this path delivered first (passed on);
                                // send: messages sent on this path
  int64_t packetsDuplicate = 0; // receive: later copies dropped; send: 0
};

// A path down for longer than this is one log line when it goes and one
// when it returns; a shorter blink is not worth the operator's attention.
inline constexpr int64_t kPathDownLogMS = 3000;

// The log lines of a path that went and came back.
std::string pathDownLine(PathId path, std::string_view cause);
std::string pathBackLine(PathId path, int64_t downMS);

// One path's outages in the session log, kept by the task that owns the
// path (no lock): a path down for longer than kPathDownLogMS is one line,
// "<prefix>: caminho B fora do ar: <cause>", written at the first failure
// past that time, and its return one more, "<prefix>: caminho B
// restabelecido após N s". A shorter blink writes nothing, and a path that
// never connects writes its one line and no more.
class PathOutageLog {
 public:
  PathOutageLog(std::filesystem::path logDir, std::string prefix, PathId path)
      : logDir_(std::move(logDir)), prefix_(std::move(prefix)), path_(path) {}

  // The path failed at `nowMS` (an attempt, or its connection broke).
  void down(int64_t nowMS, std::string_view cause);
  // The path is connected at `nowMS`.
  void up(int64_t nowMS);
  // Since when it has been down (unix ms; 0 while up or before any attempt).
  int64_t downSinceMS() const { return downSinceMS_; }

 private:
  void write(const std::string& line) const;

  std::filesystem::path logDir_;
  std::string prefix_;
  PathId path_;
  int64_t downSinceMS_ = 0;
  bool logged_ = false;  // the "fora do ar" line of this outage is written
};

}  // namespace core
