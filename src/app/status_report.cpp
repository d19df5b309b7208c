/*
 * Turns link snapshots into the status JSON and the Prometheus metrics text, and keeps a recent
 * history of each link for the charts. statusJson and metricsText hold no state: they combine the
 * snapshots with connection start times passed in by the caller. StatusHistory::record derives
 * such start times from the state changes it sees and adds one sample per link to a ring buffer.
 * Its uptimes() and json() hand out that data, and one mutex guards all three methods. Since start
 * times come only from record, it has to run regularly for them to follow the links.
 */
#include "app/status_report.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/link_json.h"
#include "app/link_monitor.h"
#include "divadir/build_settings.h"
#include "ui/view_logic.h"

namespace app {

namespace {

using nlohmann::json;

// Only the sending text takes the codec and bitrate; a receiving link is described by its state
// alone.
std::string stateText(const core::LinkSnapshot& s) {
  return s.link == core::LinkId::send ? ui::sendStatusText(s.state, s.codec, s.bitrateKbps)
                                      : ui::receiveStatusText(s.state);
}

// A start of 0 means not connected. A clock set back to before the start gives 0 instead of a
// negative time. Part seconds are dropped: from 10000 to 12999 ms is 2 s.
int64_t uptimeSeconds(const LinkUptime& u, int64_t nowMS) {
  return u.connectedSinceMS == 0 || nowMS < u.connectedSinceMS ? 0 : (nowMS - u.connectedSinceMS) / 1000;
}

// A number as Prometheus reads it ("." for decimals, whatever the locale).
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  // The %g format writes no thousands separators, so a comma here can only be the decimal one.
  for (char* c = buf; *c != '\0'; ++c) {
    if (*c == ',') *c = '.';
  }
  return buf;
}

// A label value escaped as the exposition format asks (\\, \" and \n).
std::string labelValue(std::string_view s) {
  // One pass over the input, so the backslashes added here are not escaped again: a"b becomes
  // a\"b.
  std::string out;
  for (const char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Collects the metrics text in call order. family() must come before its samples, because sample()
// takes the metric name from the last family() call. Samples of one family have to be written
// before the next family begins.
class Exposition {
 public:
  void family(const char* name, const char* type, const char* help) {
    name_ = name;
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void sample(core::LinkId link, double value) {
    text_.append(name_).append("{link=\"").append(linkEventName(link)).append("\"} ").append(number(value)).append("\n");
  }
  // For a line whose labels are not just the link. The caller formats and escapes it; only the
  // newline is added.
  void raw(std::string_view line) { text_.append(line).append("\n"); }
  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string name_;
  std::string text_;
};

}  // namespace

// Maps the meter's scale linearly, 0 to -48 dBFS and 1000 to 0 dBFS: 750 gives 36 - 48 = -12.
// Values outside that range are not clamped.
double levelDBFS(int32_t level) { return static_cast<double>(level) * 48.0 / 1000.0 - 48.0; }

std::string statusJson(const core::LinkSnapshots& links, const LinkUptimes& uptimes, int64_t nowMS) {
  json out;
  out["program"] = "DI Vadir Sonvale";
  out["version"] = divadir::build::kVersion;
  out["build"] = divadir::build::kBuildNumber;
  out["time_ms"] = nowMS;
  json list = json::array();
  for (const core::LinkSnapshot& s : links.links) {
    // Indexed by the link itself, not by the snapshot's position in the list.
    const LinkUptime& up = uptimes[core::linkIndex(s.link)];
    json l;
    // The page uses this value as the card's key and looks up the chart data with it, so it must
    // match the keys in StatusHistory::json.
    l["link"] = linkEventName(s.link);
    l["name"] = linkLogName(s.link);
    l["state"] = core::linkStateNumber(s.state);
    l["state_text"] = stateText(s);
    l["active"] = s.active;
    l["id"] = s.id;
    l["codec"] = s.codec;
    l["bitrate_kbps"] = s.bitrateKbps;
    l["latency_ms"] = s.latencyMS;
    // Both scales are sent because the page uses both: the bar's width comes from rms, the text
    // beside it from rms_dbfs.
    l["rms"] = s.levels.rms;
    l["peak"] = s.levels.peak;
    l["rms_dbfs"] = levelDBFS(s.levels.rms);
    l["peak_dbfs"] = levelDBFS(s.levels.peak);
    l["bytes"] = s.bytes;
    l["connected_since_ms"] = up.connectedSinceMS;
    l["uptime_s"] = uptimeSeconds(up, nowMS);
    l["dead_air"] = s.deadAir;
    l["dead_air_seconds"] = s.deadAirSeconds;
    l["last_error"] = s.lastError;
    if (s.srt) {
      l["srt"] = {{"rtt_ms", s.srt->rttMS},
                  {"send_kbps", s.srt->sendKbps},
                  {"recv_kbps", s.srt->recvKbps},
                  {"lost", s.srt->lost},
                  {"retransmitted", s.srt->retransmitted},
                  {"dropped", s.srt->dropped},
                  {"rcvbuf_ms", s.srt->recvBufferMS}};
    } else {
      // An explicit null keeps the key present; the page tests it and shows dashes for the SRT
      // rows.
      l["srt"] = nullptr;
    }
    list.push_back(std::move(l));
  }
  out["links"] = std::move(list);
  // Bytes that are not UTF-8 (a stream ID typed in another code page) are
  // replaced rather than failing the whole answer.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Loops over the links once per metric rather than once overall, because the exposition format
// wants the lines of one metric together as a single group.
std::string metricsText(const core::LinkSnapshots& links, const LinkUptimes& uptimes, int64_t nowMS) {
  Exposition e;
  e.family("divadir_build_info", "gauge", "Versão e compilação do programa.");
  // The information is in the labels and the value is a constant 1. The version is escaped because
  // it is free text; the build number is formatted with to_string.
  e.raw(std::string("divadir_build_info{version=\"") + labelValue(divadir::build::kVersion) + "\",build=\"" +
        std::to_string(divadir::build::kBuildNumber) + "\"} 1");
  e.family("divadir_link_state", "gauge",
           "Estado do link: 0 parado, 1 conectando, 2 conectado, 3 falhou, 4 FFmpeg não iniciou.");
  for (const auto& s : links.links) e.sample(s.link, core::linkStateNumber(s.state));
  e.family("divadir_link_active", "gauge", "1 quando o operador iniciou o link e não o parou.");
  for (const auto& s : links.links) e.sample(s.link, s.active ? 1 : 0);
  e.family("divadir_link_level_rms_dbfs", "gauge", "Nível RMS do medidor do link, em dBFS (-48 é o silêncio).");
  for (const auto& s : links.links) e.sample(s.link, levelDBFS(s.levels.rms));
  e.family("divadir_link_level_peak_dbfs", "gauge", "Nível de pico do medidor do link, em dBFS.");
  for (const auto& s : links.links) e.sample(s.link, levelDBFS(s.levels.peak));
  e.family("divadir_link_bytes_total", "counter", "Bytes enviados ou recebidos pelo link desde o início do programa.");
  for (const auto& s : links.links) e.sample(s.link, static_cast<double>(s.bytes));
  e.family("divadir_link_uptime_seconds", "gauge", "Tempo desde que a conexão atual do link se estabeleceu.");
  for (const auto& s : links.links) e.sample(s.link, static_cast<double>(uptimeSeconds(uptimes[core::linkIndex(s.link)], nowMS)));
  e.family("divadir_link_dead_air", "gauge", "1 enquanto o alarme de silêncio no ar do link está ligado.");
  for (const auto& s : links.links) e.sample(s.link, s.deadAir ? 1 : 0);
  e.family("divadir_link_dead_air_seconds", "gauge", "Duração do silêncio atual do link, em segundos.");
  for (const auto& s : links.links) e.sample(s.link, static_cast<double>(s.deadAirSeconds));
  // SRT's figures only for links with a fresh sample: a missing series says
  // "no connection" better than a zero would.
  struct SrtFamily {
    const char* name;
    const char* type;
    const char* help;
    double (*value)(const core::SrtStats&);
  };
  // The lambdas capture nothing, so they convert to plain function pointers and the table can be
  // constexpr. Those named in seconds divide the millisecond figures: 250 ms becomes 0.25.
  static constexpr SrtFamily kSrt[] = {
      {"divadir_srt_rtt_seconds", "gauge", "Tempo de ida e volta do SRT (suavizado).",
       [](const core::SrtStats& s) { return s.rttMS / 1000.0; }},
      {"divadir_srt_send_bitrate_kbps", "gauge", "Taxa enviada pelo SRT desde a amostra anterior, em kbit/s.",
       [](const core::SrtStats& s) { return s.sendKbps; }},
      {"divadir_srt_receive_bitrate_kbps", "gauge", "Taxa recebida pelo SRT desde a amostra anterior, em kbit/s.",
       [](const core::SrtStats& s) { return s.recvKbps; }},
      {"divadir_srt_lost_packets_total", "counter", "Pacotes perdidos na conexão SRT atual.",
       [](const core::SrtStats& s) { return static_cast<double>(s.lost); }},
      {"divadir_srt_retransmitted_packets_total", "counter", "Pacotes retransmitidos na conexão SRT atual.",
       [](const core::SrtStats& s) { return static_cast<double>(s.retransmitted); }},
      {"divadir_srt_dropped_packets_total", "counter", "Pacotes descartados por atraso na conexão SRT atual.",
       [](const core::SrtStats& s) { return static_cast<double>(s.dropped); }},
      {"divadir_srt_receive_buffer_seconds", "gauge", "Áudio à espera no buffer de recepção do SRT.",
       [](const core::SrtStats& s) { return s.recvBufferMS / 1000.0; }},
  };
  // The HELP and TYPE lines are written even when no link has SRT figures; only the samples are
  // left out.
  for (const SrtFamily& f : kSrt) {
    e.family(f.name, f.type, f.help);
    for (const auto& s : links.links) {
      if (s.srt) e.sample(s.link, f.value(*s.srt));
    }
  }
  return e.take();
}

void StatusHistory::record(const core::LinkSnapshots& links, int64_t nowMS) {
  // Held for the whole pass, so a reader sees all links from the same round.
  std::lock_guard lock(mu_);
  for (const core::LinkSnapshot& s : links.links) {
    const std::size_t i = core::linkIndex(s.link);
    // The start time is set on the first round that finds the link connected, kept while it stays
    // so, and cleared by any other state. As 0 marks "not connected", nowMS must not be 0.
    LinkUptime& up = uptimes_[i];
    if (s.state != core::LinkState::connected) {
      up.connectedSinceMS = 0;
    } else if (up.connectedSinceMS == 0) {
      up.connectedSinceMS = nowMS;
    }
    Ring& r = rings_[i];
    Sample x;
    x.atMS = nowMS;
    x.state = core::linkStateNumber(s.state);
    x.rmsDBFS = static_cast<float>(levelDBFS(s.levels.rms));
    if (s.srt) {
      // A lastLost of -1 means there is no earlier count to compare with, so the first SRT sample
      // yields no loss figure. After that, counts of 40 and then 43 give 3. The difference is not
      // divided by the elapsed time, so it is a rate per second only when rounds are one second
      // apart.
      x.rttMS = static_cast<float>(s.srt->rttMS);
      // The count starts again with each connection: a smaller one is a new socket.
      if (r.lastLost >= 0 && s.srt->lost >= r.lastLost) x.lostPerSecond = static_cast<float>(s.srt->lost - r.lastLost);
      r.lastLost = s.srt->lost;
    } else {
      r.lastLost = -1;
    }
    // next is the slot to write. Once count has reached kHistorySamples, that slot holds the
    // oldest sample, which is overwritten.
    r.samples[r.next] = x;
    r.next = (r.next + 1) % kHistorySamples;
    if (r.count < kHistorySamples) ++r.count;
  }
}

LinkUptimes StatusHistory::uptimes() const {
  std::lock_guard lock(mu_);
  // Returned by value, so the caller can use the copy after the lock is released.
  return uptimes_;
}

std::string StatusHistory::json() const {
  std::lock_guard lock(mu_);
  using Json = nlohmann::json;
  // Inside this class the name json means this method, hence the local alias for the library type.
  Json out;
  out["period_ms"] = kHistorySampleMS;
  Json links = Json::object();
  for (std::size_t i = 0; i < core::kLinkCount; ++i) {
    const Ring& r = rings_[i];
    // Parallel arrays: position k belongs to the same sample in each, and the page pairs values
    // with times by index. Every sample must therefore push exactly one entry to each array, null
    // included.
    Json t = Json::array(), state = Json::array(), level = Json::array(), rtt = Json::array(),
         loss = Json::array();
    // Index of the oldest sample. Adding the capacity first keeps the unsigned subtraction from
    // wrapping. With a capacity of 10, next 3 and count 3 give 0, while next 3 and count 10 give
    // 3.
    const std::size_t first = (r.next + kHistorySamples - r.count) % kHistorySamples;
    for (std::size_t k = 0; k < r.count; ++k) {
      const Sample& x = r.samples[(first + k) % kHistorySamples];
      t.push_back(x.atMS);
      state.push_back(x.state);
      level.push_back(std::round(x.rmsDBFS * 10) / 10);
      // A negative value stands for "not measured" and is sent as null, which the page tells apart
      // from a real 0.
      rtt.push_back(x.rttMS < 0 ? Json(nullptr) : Json(std::round(x.rttMS * 10) / 10));
      loss.push_back(x.lostPerSecond < 0 ? Json(nullptr) : Json(x.lostPerSecond));
    }
    // record() filled rings_ by linkIndex, so kAllLinks must list the links in that same order for
    // each ring to get its own name.
    links[linkEventName(core::kAllLinks[i])] = {
        {"t", std::move(t)}, {"state", std::move(state)}, {"level", std::move(level)}, {"rtt", std::move(rtt)},
        {"loss", std::move(loss)}};
  }
  out["links"] = std::move(links);
  return out.dump();
}

}  // namespace app
