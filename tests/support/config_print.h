// Readable test failures for the configuration record: GoogleTest finds
// PrintTo beside core::config and prints its fields instead of its bytes.
#pragma once

#include <ostream>

#include "core/config.h"

namespace core {

inline void PrintTo(const config& c, std::ostream* os) {
  *os << "{AutoSend=" << c.AutoSend << " AutoRecv1=" << c.AutoRecv1 << " AutoRecv2=" << c.AutoRecv2
      << " LatencyMS=" << c.LatencyMS << " StartWindows=" << c.StartWindows << " AutoConnect=" << c.AutoConnect
      << " Codec=\"" << c.Codec << "\" Input=\"" << c.Input.substr(0, 40) << (c.Input.size() > 40 ? "...\"" : "\"")
      << " Output=\"" << c.Output << "\" Output2=\"" << c.Output2 << "\" SendID=\"" << c.SendID
      << "\" RecvID=\"" << c.RecvID << "\" RecvID2=\"" << c.RecvID2 << "\" Bitrate=" << c.Bitrate << "}";
}

}  // namespace core
