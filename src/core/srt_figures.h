// One sample of SRT's own figures of a socket, as a link and each of its
// paths report it (core/link_snapshot.h, core/link_paths.h).
#pragma once

#include <cstdint>

namespace core {

// One sample of SRT's own figures of a link's socket. Counts are totals since
// the socket connected.
struct SrtStats {
  int64_t takenMS = 0;     // ms since 1970-01-01 UTC
  double rttMS = 0;        // smoothed round-trip time
  double sendKbps = 0;     // data sent (retransmissions included) since the last sample
  double recvKbps = 0;     // data received since the last sample
  int64_t lost = 0;        // packets found missing (sender: reported lost by the peer)
  int64_t retransmitted = 0;
  int64_t dropped = 0;     // packets given up as too late to play (or to send)
  int32_t recvBufferMS = 0;       // audio waiting in libsrt's receive buffer
  int32_t recvBufferPackets = 0;
};

}  // namespace core
