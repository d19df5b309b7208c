/*
 * Writes link events as JSON text by hand, one object per call and without a trailing newline.
 * Free text goes through jsonString, while event names, path names and numbers are inserted as
 * they are, so those names must never need escaping. The longer stats object grows piece by piece
 * and stays open until its final brace, which lets optional parts be left out without breaking it.
 */
#include "app/link_json.h"

#include <cstdio>

namespace app {

// The names are literals, so their data ends in a NUL.
const char* linkEventName(core::LinkId link) { return core::linkNames(link).event.data(); }

// Quotes, backslashes and control bytes are escaped, which also keeps the result on one line.
// Bytes from 0x20 up are copied unchanged, so UTF-8 text stays UTF-8 and the caller must pass
// valid UTF-8.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  // Unsigned matters: as a signed char, the bytes of "ã" (0xC3 0xA3) would be negative, pass the
  // test for control bytes below and be escaped wrongly.
  for (const unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string linkStateJson(core::LinkId link, int state, std::string_view text, std::string_view error) {
  std::string line = std::string("{\"event\":\"state\",\"link\":\"") + linkEventName(link) +
                     "\",\"state\":" + std::to_string(state) + ",\"text\":" + jsonString(text);
  if (!error.empty()) line += ",\"error\":" + jsonString(error);
  return line + "}";
}

// The rate comes from the caller, because the snapshot is used here only for its byte total. One
// buffer serves all the pieces, so each must be appended to the line before the next one is
// formatted.
std::string linkStatsJson(const core::LinkSnapshot& s, double kbps) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "{\"event\":\"stats\",\"link\":\"%s\",\"state\":%d,\"rms\":%d,\"peak\":%d,"
                "\"bytes\":%lld,\"kbps\":%.1f",
                linkEventName(s.link), core::linkStateNumber(s.state), s.levels.rms, s.levels.peak,
                static_cast<long long>(s.bytes), kbps);
  std::string line = buf;
  if (s.link == core::LinkId::send) line += ",\"overruns\":" + std::to_string(s.overruns);
  // Without an SRT sample the key is left out altogether, so a reader can tell "no figures" from
  // zeros.
  if (s.srt) {
    std::snprintf(buf, sizeof buf,
                  ",\"srt\":{\"rtt_ms\":%.1f,\"send_kbps\":%.1f,\"recv_kbps\":%.1f,\"lost\":%lld,"
                  "\"retransmitted\":%lld,\"dropped\":%lld,\"rcvbuf_ms\":%d,\"rcvbuf_packets\":%d}",
                  s.srt->rttMS, s.srt->sendKbps, s.srt->recvKbps, static_cast<long long>(s.srt->lost),
                  static_cast<long long>(s.srt->retransmitted), static_cast<long long>(s.srt->dropped),
                  s.srt->recvBufferMS, s.srt->recvBufferPackets);
    line += buf;
  }
  // A link with two paths: each path's state, SRT figures (while it has a
  // fresh sample) and packet counts.
  if (!s.paths.empty()) {
    line += ",\"paths\":[";
    for (std::size_t i = 0; i < s.paths.size(); ++i) {
      const core::PathSnapshot& p = s.paths[i];
      // The comma goes before each path but the first. The object opened here is closed by the
      // piece with the packet counts, which is written with or without an SRT sample.
      std::snprintf(buf, sizeof buf, "%s{\"path\":\"%s\",\"up\":%s", i == 0 ? "" : ",", core::pathName(p.path),
                    p.up ? "true" : "false");
      line += buf;
      if (p.srt) {
        std::snprintf(buf, sizeof buf, ",\"rtt\":%.1f,\"lost\":%lld,\"retransmitted\":%lld,\"dropped\":%lld",
                      p.srt->rttMS, static_cast<long long>(p.srt->lost),
                      static_cast<long long>(p.srt->retransmitted), static_cast<long long>(p.srt->dropped));
        line += buf;
      }
      std::snprintf(buf, sizeof buf, ",\"first\":%lld,\"duplicate\":%lld}", static_cast<long long>(p.packetsFirst),
                    static_cast<long long>(p.packetsDuplicate));
      line += buf;
    }
    line += "]";
  }
  return line + "}";
}

std::string deadAirJson(core::LinkId link, bool started, int64_t seconds) {
  // The same digits serve as the number and inside the text, so the two cannot disagree: 12 gives
  // "seconds":12 and "Silêncio no ar há 12 s".
  const std::string n = std::to_string(seconds);
  const std::string text = started ? "Silêncio no ar há " + n + " s" : "Fim do silêncio no ar após " + n + " s";
  return std::string("{\"event\":\"dead_air\",\"link\":\"") + linkEventName(link) +
         "\",\"active\":" + (started ? "true" : "false") + ",\"seconds\":" + n + ",\"text\":" + jsonString(text) +
         "}";
}

}  // namespace app
