// SRT's own figures for a link, read from libsrt's statistics call.
//
// The task that owns a link's socket (the send session's sender, the
// receive input's reader) samples it about once a second with SrtStatsReader
// and publishes the result into the link's LinkSrtStats; fronts and the
// engine's monitor read the latest sample from there. Nobody else touches the
// socket, so a sample never races a close.
//
//   transport::SrtStatsReader reader(api, transport::SrtDirection::receiving);
//   if (auto s = reader.sample(socket, base::unixMillis())) stats.publish(*s);
//   ...
//   if (auto s = stats.latest(base::unixMillis())) ... s->lost ...
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/link_paths.h"
#include "core/link_snapshot.h"
#include "transport/native_libraries.h"

namespace transport {

// libsrt 1.5's SRT_TRACEBSTATS (struct CBytePerfMon), field for field: the
// library fills it by value. Fields are only ever added at its end, so a
// newer library may write more than this; SrtStatsReader hands it a larger
// buffer for that.
struct SrtTraceBStats {
  int64_t msTimeStamp;
  int64_t pktSentTotal;
  int64_t pktRecvTotal;
  int pktSndLossTotal;
  int pktRcvLossTotal;
  int pktRetransTotal;
  int pktSentACKTotal;
  int pktRecvACKTotal;
  int pktSentNAKTotal;
  int pktRecvNAKTotal;
  int64_t usSndDurationTotal;
  int pktSndDropTotal;
  int pktRcvDropTotal;
  int pktRcvUndecryptTotal;
  uint64_t byteSentTotal;
  uint64_t byteRecvTotal;
  uint64_t byteRcvLossTotal;
  uint64_t byteRetransTotal;
  uint64_t byteSndDropTotal;
  uint64_t byteRcvDropTotal;
  uint64_t byteRcvUndecryptTotal;
  int64_t pktSent;
  int64_t pktRecv;
  int pktSndLoss;
  int pktRcvLoss;
  int pktRetrans;
  int pktRcvRetrans;
  int pktSentACK;
  int pktRecvACK;
  int pktSentNAK;
  int pktRecvNAK;
  double mbpsSendRate;
  double mbpsRecvRate;
  int64_t usSndDuration;
  int pktReorderDistance;
  double pktRcvAvgBelatedTime;
  int64_t pktRcvBelated;
  int pktSndDrop;
  int pktRcvDrop;
  int pktRcvUndecrypt;
  uint64_t byteSent;
  uint64_t byteRecv;
  uint64_t byteRcvLoss;
  uint64_t byteRetrans;
  uint64_t byteSndDrop;
  uint64_t byteRcvDrop;
  uint64_t byteRcvUndecrypt;
  double usPktSndPeriod;
  int pktFlowWindow;
  int pktCongestionWindow;
  int pktFlightSize;
  double msRTT;
  double mbpsBandwidth;
  int byteAvailSndBuf;
  int byteAvailRcvBuf;
  double mbpsMaxBW;
  int byteMSS;
  int pktSndBuf;
  int byteSndBuf;
  int msSndBuf;
  int msSndTsbPdDelay;
  int pktRcvBuf;
  int byteRcvBuf;
  int msRcvBuf;
  int msRcvTsbPdDelay;
  int pktSndFilterExtraTotal;
  int pktRcvFilterExtraTotal;
  int pktRcvFilterSupplyTotal;
  int pktRcvFilterLossTotal;
  int pktSndFilterExtra;
  int pktRcvFilterExtra;
  int pktRcvFilterSupply;
  int pktRcvFilterLoss;
  int pktReorderTolerance;
  int64_t pktSentUniqueTotal;
  int64_t pktRecvUniqueTotal;
  uint64_t byteSentUniqueTotal;
  uint64_t byteRecvUniqueTotal;
  int64_t pktSentUnique;
  int64_t pktRecvUnique;
  uint64_t byteSentUnique;
  uint64_t byteRecvUnique;
};

// srt_bistats(socket, stats, clear, instantaneous).
using SrtBiStatsFn = int(SrtSocket socket, SrtTraceBStats* stats, int clear, int instantaneous);

// Which way the link's audio flows: the lost, retransmitted and dropped
// counts are the sender's on a send link and the receiver's on a receive link.
enum class SrtDirection { sending, receiving };

// One sample of a link (its fields are the snapshot's, core/link_snapshot.h).
using SrtStats = core::SrtStats;

// A sample older than this is no longer the link's: its socket has gone.
inline constexpr int64_t kSrtStatsFreshMS = 3000;
// How often the owning task samples.
inline constexpr int64_t kSrtStatsPeriodMS = 1000;

// Reads a socket's figures; one per socket, used by the task that owns it.
class SrtStatsReader {
 public:
  SrtStatsReader(const SrtAPI& api, SrtDirection direction);

  // Whether libsrt exports its statistics call (every 1.5 build does).
  bool available() const { return stats_ != nullptr; }

  // A sample when kSrtStatsPeriodMS has passed since the last one (at once
  // the first time); nullopt otherwise or when libsrt refuses.
  std::optional<SrtStats> sampleIfDue(SrtSocket socket, int64_t nowMS);
  // A sample now.
  std::optional<SrtStats> sample(SrtSocket socket, int64_t nowMS);

 private:
  SrtBiStatsFn* stats_ = nullptr;
  SrtDirection direction_;
  int64_t lastMS_ = 0;
  uint64_t lastSent_ = 0;
  uint64_t lastRecv_ = 0;
};

// The figures as a direction reads them from libsrt's record; the rates
// from the byte totals and those of the previous sample `intervalMS` before
// (no rate for the first sample: intervalMS 0).
SrtStats srtStatsFrom(const SrtTraceBStats& raw, SrtDirection direction, int64_t nowMS, uint64_t prevSent,
                      uint64_t prevRecv, int64_t intervalMS);

// The latest sample of one link, shared between its owning task (writer)
// and any reader.
class LinkSrtStats {
 public:
  void publish(const SrtStats& s);
  void clear();
  // The latest sample if it was taken within kSrtStatsFreshMS of `nowMS`.
  std::optional<SrtStats> latest(int64_t nowMS) const;

 private:
  mutable std::mutex mu_;
  std::optional<SrtStats> latest_;
};

// Each path of a link with two: its state, latest SRT sample and packet
// counts, written by the tasks of the link's paths and read by any front,
// under one small lock as LinkSrtStats. Empty for a link with one path.
class LinkPathStats {
 public:
  // Puts `path`'s record in place of the one it had (paths in PathId order).
  void publish(core::PathId path, const core::PathSnapshot& s);
  void clear();
  // Every path published since the last clear, path A first; a path's SRT
  // sample only while it is fresh (kSrtStatsFreshMS of `nowMS`).
  std::vector<core::PathSnapshot> snapshot(int64_t nowMS) const;
  std::vector<core::PathSnapshot> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::array<std::optional<core::PathSnapshot>, core::kAllPaths.size()> paths_;
};

}  // namespace transport
