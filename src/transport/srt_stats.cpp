#include "transport/srt_stats.h"

#include <cstring>

namespace transport {

// libsrt 1.5's record is 496 bytes on both 64-bit ABIs we build for.
static_assert(sizeof(SrtTraceBStats) == 496);

namespace {

// Room for fields a newer libsrt may have added after the ones we know.
struct SrtTraceBStatsWithRoom {
  SrtTraceBStats known;
  unsigned char room[1024];
};

double kbpsOver(uint64_t now, uint64_t before, int64_t intervalMS) {
  if (intervalMS <= 0 || now < before) return 0;
  return static_cast<double>(now - before) * 8.0 / static_cast<double>(intervalMS);
}

}  // namespace

SrtStats srtStatsFrom(const SrtTraceBStats& raw, SrtDirection direction, int64_t nowMS, uint64_t prevSent,
                      uint64_t prevRecv, int64_t intervalMS) {
  SrtStats s;
  s.takenMS = nowMS;
  s.rttMS = raw.msRTT;
  s.sendKbps = kbpsOver(raw.byteSentTotal, prevSent, intervalMS);
  s.recvKbps = kbpsOver(raw.byteRecvTotal, prevRecv, intervalMS);
  if (direction == SrtDirection::sending) {
    s.lost = raw.pktSndLossTotal;
    s.retransmitted = raw.pktRetransTotal;
    s.dropped = raw.pktSndDropTotal;
  } else {
    s.lost = raw.pktRcvLossTotal;
    // The receiver keeps no total of retransmissions it got; the interval
    // count is one as long as nobody clears it, and nobody here does.
    s.retransmitted = raw.pktRcvRetrans;
    s.dropped = raw.pktRcvDropTotal;
  }
  s.recvBufferMS = raw.msRcvBuf;
  s.recvBufferPackets = raw.pktRcvBuf;
  return s;
}

SrtStatsReader::SrtStatsReader(const SrtAPI& api, SrtDirection direction) : direction_(direction) {
  if (auto fn = api.srtFunction<SrtBiStatsFn>("srt_bistats")) stats_ = *fn;
}

std::optional<SrtStats> SrtStatsReader::sampleIfDue(SrtSocket socket, int64_t nowMS) {
  if (lastMS_ != 0 && nowMS - lastMS_ < kSrtStatsPeriodMS) return std::nullopt;
  return sample(socket, nowMS);
}

std::optional<SrtStats> SrtStatsReader::sample(SrtSocket socket, int64_t nowMS) {
  if (stats_ == nullptr) return std::nullopt;
  SrtTraceBStatsWithRoom raw;
  std::memset(&raw, 0, sizeof raw);
  // clear = 0 keeps the interval counts growing (see srtStatsFrom);
  // instantaneous = 1 gives the buffers as they are now, not as last averaged.
  if (stats_(socket, &raw.known, 0, 1) != 0) return std::nullopt;
  const int64_t interval = lastMS_ == 0 ? 0 : nowMS - lastMS_;
  SrtStats s = srtStatsFrom(raw.known, direction_, nowMS, lastSent_, lastRecv_, interval);
  lastMS_ = nowMS;
  lastSent_ = raw.known.byteSentTotal;
  lastRecv_ = raw.known.byteRecvTotal;
  return s;
}

void LinkSrtStats::publish(const SrtStats& s) {
  std::lock_guard lock(mu_);
  latest_ = s;
}

void LinkSrtStats::clear() {
  std::lock_guard lock(mu_);
  latest_.reset();
}

std::optional<SrtStats> LinkSrtStats::latest(int64_t nowMS) const {
  std::lock_guard lock(mu_);
  if (!latest_ || nowMS - latest_->takenMS > kSrtStatsFreshMS) return std::nullopt;
  return latest_;
}

void LinkPathStats::publish(core::PathId path, const core::PathSnapshot& s) {
  std::lock_guard lock(mu_);
  paths_[core::pathIndex(path)] = s;
  paths_[core::pathIndex(path)]->path = path;
}

void LinkPathStats::clear() {
  std::lock_guard lock(mu_);
  for (auto& p : paths_) p.reset();
}

std::vector<core::PathSnapshot> LinkPathStats::snapshot(int64_t nowMS) const {
  std::vector<core::PathSnapshot> out = snapshot();
  for (core::PathSnapshot& p : out) {
    if (p.srt && nowMS - p.srt->takenMS > kSrtStatsFreshMS) p.srt.reset();
  }
  return out;
}

std::vector<core::PathSnapshot> LinkPathStats::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<core::PathSnapshot> out;
  for (const auto& p : paths_) {
    if (p) out.push_back(*p);
  }
  return out;
}

}  // namespace transport
