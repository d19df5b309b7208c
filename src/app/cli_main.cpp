// divadir-cli: the engine without a window, for machines without a desktop
// and for testing. `run` drives the links exactly as the window's buttons
// would (same checks, same retries, same session log) until SIGINT or
// SIGTERM; `devices` prints the lists the window would offer.
//
// Standard output carries one JSON object per line:
//   {"event":"state","link":"send","state":N,"text":"..."}   on every change
//   {"event":"stats","link":"send","state":N,"rms":R,"peak":P,"bytes":B,"kbps":K}  once a second
// with "link" "send", "receive1" or "receive2" for each link that runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/device_catalog.h"
#include "audio/input_names.h"
#include "audio/level_meter.h"
#include "audio/wave_out.h"
#include "audio/wave_in.h"
#include "base/clock.h"
#include "base/integer.h"
#include "base/text.h"
#include "divadir/build_settings.h"
#include "core/config.h"
#include "platform/child_process.h"
#include "receive/receivers.h"
#include "send/ffmpeg_sender.h"
#include "send/send_control.h"
#include "transport/audio_server.h"
#include "transport/native_audio.h"
#include "transport/stream_id.h"
#include "core/link_events.h"

namespace {

using namespace std::chrono_literals;

constexpr int kExitUsage = 2;
constexpr const char* kInvalidLatencyText = "Digite uma latência de 1 a 10000 ms.";
constexpr const char* kInvalidBitrateText = "Use uma taxa de 32, 64, 96, 128, 192 ou 256 kbps.";
constexpr const char* kInvalidCodecText = "Use o codec opus ou aac.";

std::atomic<bool> g_stop{false};

extern "C" void onSignal(int) { g_stop.store(true); }

void usage() {
  std::fprintf(stderr,
               "uso: divadir-cli run [--server HOST] [--send ID] [--codec opus|aac] [--bitrate KBPS]\n"
               "                     [--latency MS] [--input NOME]\n"
               "                     [--receive1 ID [--output1 NOME]] [--receive2 ID [--output2 NOME]]\n"
               "                     (pelo menos um de --send, --receive1, --receive2)\n"
               "     divadir-cli devices\n");
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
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

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Wakes the main loop whenever the engine reports; the loop plays the
// window thread and reads what changed.
class WakeOnEvents final : public core::LinkEvents {
 public:
  void linkChanged(core::Link) override { wake(); }
  void inputsScanned() override { wake(); }
  void outputsScanned() override { wake(); }
  void updateNoticeWaiting() override { wake(); }

  void waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return pending_; });
    pending_ = false;
  }

 private:
  void wake() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// "12a", " 42 " and the like: the same reading the settings window does.
std::optional<int64_t> parseInteger(std::string_view text) { return base::parseInteger(base::trimSpace(text)); }

struct RunArgs {
  std::string server = divadir::build::kAudioServerHost;
  std::optional<std::string> send;
  std::string codec = "opus";
  int64_t bitrate = 96;
  int64_t latency = 300;
  std::string input = std::string(audio::kSystemDefaultInput);
  // Receive links 1 and 2: the stream ID to read and the output list's text.
  std::optional<std::string> receive[2];
  std::optional<std::string> output[2];
};

// Parses `run`'s arguments. On a refusal prints the message the program
// would show and returns nullopt.
std::optional<RunArgs> parseRun(int argc, char** argv) {
  RunArgs a;
  for (int i = 2; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (i + 1 >= argc) {
      usage();
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (opt == "--server") {
      a.server = value;
    } else if (opt == "--send") {
      a.send = value;
    } else if (opt == "--codec") {
      const std::string c = base::toLowerASCII(base::trimSpace(value));
      if (c != "opus" && c != "aac") {
        std::fprintf(stderr, "%s\n", kInvalidCodecText);
        return std::nullopt;
      }
      a.codec = c;
    } else if (opt == "--bitrate") {
      const auto v = parseInteger(value);
      if (!v || core::normalizedBitrate(*v) != *v) {
        std::fprintf(stderr, "%s\n", kInvalidBitrateText);
        return std::nullopt;
      }
      a.bitrate = *v;
    } else if (opt == "--latency") {
      const auto v = parseInteger(value);
      if (!v || *v < 1 || *v > 10000) {
        std::fprintf(stderr, "%s\n", kInvalidLatencyText);
        return std::nullopt;
      }
      a.latency = *v;
    } else if (opt == "--input") {
      a.input = value;
    } else if (opt == "--receive1" || opt == "--receive2") {
      a.receive[opt.back() - '1'] = value;
    } else if (opt == "--output1" || opt == "--output2") {
      a.output[opt.back() - '1'] = value;
    } else {
      usage();
      return std::nullopt;
    }
  }
  if (!a.send && !a.receive[0] && !a.receive[1]) {
    usage();
    return std::nullopt;
  }
  for (int k = 0; k < 2; ++k) {
    if (a.output[k] && !a.receive[k]) {
      usage();
      return std::nullopt;
    }
  }
  // An empty ID would open the settings window; here it is refused as invalid.
  for (std::optional<std::string>* id : {&a.send, &a.receive[0], &a.receive[1]}) {
    if (!*id) continue;
    **id = base::trimSpace(**id);
    if (!transport::validStreamID(**id) || (*id)->empty()) {
      std::fprintf(stderr, "%s\n", transport::kInvalidStreamIDText);
      return std::nullopt;
    }
  }
  return a;
}

int runDevices() {
  auto driver = audio::systemWaveIn();
  std::printf("Entradas (opus):\n");
  for (const auto& name : audio::nativeInputNames(*driver)) std::printf("  %s\n", name.c_str());
  // The AAC list is what FFmpeg reports, as the window's scan gets it.
  core::NoLinkEvents nobody;
  auto waveOutForScan = audio::systemWaveOut();
  audio::DeviceCatalog catalog(nobody, *driver, *waveOutForScan, platform::ffmpegProgram({}), core::configDir());
  catalog.scanInputDevices("aac");
  std::printf("Entradas (aac):\n");
  for (const auto& name : catalog.scannedInputs()) std::printf("  %s\n", name.c_str());
  return 0;
}

int runLinks(const RunArgs& args) {
  auto waveIn = audio::systemWaveIn();

  // The input list as the window would show it for the codec.
  std::vector<std::string> inputs;
  std::string input = args.input;
  if (args.send && args.codec == "aac") {
    core::NoLinkEvents nobody;
    auto waveOutForScan = audio::systemWaveOut();
    audio::DeviceCatalog catalog(nobody, *waveIn, *waveOutForScan, platform::ffmpegProgram({}),
                                 core::configDir());
    catalog.scanInputDevices("aac");
    inputs = catalog.scannedInputs();
    // Without --input the first listed input, as the window selects it.
    if (input == audio::kSystemDefaultInput && !inputs.empty()) input = inputs.front();
    if (!inputs.empty() && std::find(inputs.begin(), inputs.end(), input) == inputs.end()) {
      std::fprintf(stderr, "entrada de áudio não encontrada: %s\n", input.c_str());
      return kExitUsage;
    }
    if (inputs.empty()) inputs.push_back(input);  // the saved input stays selectable
  } else {
    inputs = audio::nativeInputNames(*waveIn);
  }
  if (args.send && args.codec != "aac" && std::find(inputs.begin(), inputs.end(), input) == inputs.end()) {
    // A name from an earlier run (or a bare device name) finds its device
    // the same way the session will; refuse it now rather than retry forever.
    auto id = audio::nativeInputID(*waveIn, input);
    if (!id) {
      std::fprintf(stderr, "%s\n", id.error().text.c_str());
      return kExitUsage;
    }
  }

  core::GlobalConfig config;
  config.load();
  core::config cfg = config.get();
  cfg.Codec = args.codec;
  cfg.Bitrate = args.bitrate;
  cfg.LatencyMS = args.latency;
  config.store(cfg);

  WakeOnEvents events;
  audio::Meters meters;
  transport::AudioServerSettings serverSettings = transport::AudioServerSettings::fromBuild();
  serverSettings.host = args.server;
  transport::AudioServer server(serverSettings);
  transport::NativeAudio native(transport::nativeLibraryFiles({}));
  auto control = std::make_unique<send::SendControl>(native, server, *waveIn, meters, events,
                                                     core::configDir());
  auto ffmpegSender = std::make_unique<send::FFmpegSender>(
      send::FFmpegSendParts{*control, core::configDir(), platform::ffmpegProgram({}),
                            [&server](int64_t ms) { return server.srtSenderURL(ms); }});
  send::wireFFmpegSender(*control, *ffmpegSender);
  auto waveOut = audio::systemWaveOut();
  receive::ReceiveSessionCounter receiveSessions;
  auto receivers = std::make_unique<receive::Receivers>(
      receive::ReceiveParts{native, server, *waveOut, receiveSessions, core::configDir(), {}}, meters,
      events);

  // The output lists as the window shows them once scanned: "Padrão do
  // sistema", then the wave outputs in device order. A link is played on
  // the device at its chosen position.
  std::vector<std::string> outputs{std::string(audio::kSystemDefaultInput)};
  for (const auto& name : waveOut->devices()) {
    if (name) outputs.push_back(*name);
  }
  int outputPosition[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    if (!args.output[k]) continue;
    const auto it = std::find(outputs.begin(), outputs.end(), *args.output[k]);
    if (it == outputs.end()) {
      std::fprintf(stderr, "Saída de áudio não encontrada: %s\n", args.output[k]->c_str());
      return kExitUsage;
    }
    outputPosition[k] = static_cast<int>(it - outputs.begin());
  }

  // The window's fields: what is given here, else what was saved.
  send::SendWindowValues values;
  values.input = input;
  values.inputsReady = true;
  values.inputNames = inputs;
  values.window.input = input;
  values.window.inputsReady = true;
  values.window.output = args.output[0] ? *args.output[0] : cfg.Output;
  values.window.output2 = args.output[1] ? *args.output[1] : cfg.Output2;
  values.window.sendID = args.send ? *args.send : cfg.SendID;
  // The saved receive IDs go through the same check as in the window: a send
  // ID equal to one of them is refused rather than the saved ID dropped.
  values.window.recvID = args.receive[0] ? *args.receive[0] : cfg.RecvID;
  values.window.recvID2 = args.receive[1] ? *args.receive[1] : cfg.RecvID2;

  // Shutdown order: every link stopped, the send task and the receive
  // sessions waited for, then the libraries.
  const auto shutDown = [&] {
    control->stopSend();
    for (int k = 0; k < 2; ++k) receivers->stop(k);
    native.close(transport::NativeLinks{
        [&] { control->cancelNativeSend(); },
        [&](base::Deadline d) { return control->waitNativeSendEnded(d); },
        [&](base::Deadline d) { return receiveSessions.waitIdle(d); },
    });
    receivers.reset();
    ffmpegSender.reset();  // ends the AAC send loop before the control goes
    control.reset();
  };

  for (int k = 0; k < 2; ++k) {
    if (!args.receive[k]) continue;
    receive::ReceiveWindowValues rv;
    rv.streamID = *args.receive[k];
    rv.sendID = values.window.sendID;
    rv.outputPosition = outputPosition[k];
    rv.outputsReady = true;
    rv.window = values.window;
    const receive::ReceiveStartResult rr = receivers->start(k, rv, config);
    if (rr.outcome != receive::ReceiveStartOutcome::started) {
      std::fprintf(stderr, "%s\n",
                   rr.outcome == receive::ReceiveStartOutcome::message ? rr.message.c_str()
                                                                       : transport::kInvalidStreamIDText);
      shutDown();
      return kExitUsage;
    }
  }

  if (args.send) {
    const send::StartResult r = control->startSendFromUI(values, config);
    if (r.outcome == send::StartOutcome::message) {
      std::fprintf(stderr, "%s\n", r.message.c_str());
      shutDown();
      return kExitUsage;
    }
    if (r.outcome == send::StartOutcome::openSettings) {
      std::fprintf(stderr, "%s\n", transport::kInvalidStreamIDText);
      shutDown();
      return kExitUsage;
    }
  }

  // The links this run drives, as the window's timer reads them.
  struct Watched {
    const char* name;
    std::function<int()> state;
    std::function<std::string(int)> text;
    std::function<int64_t()> bytes;
    audio::LevelMeter* meter;
    int lastState = -1;
    int64_t lastBytes = 0;
  };
  std::vector<Watched> watched;
  if (args.send) {
    watched.push_back({"send", [&] { return control->state.load(); },
                       [&](int) { return control->statusText(); },
                       [&] { return control->sentBytes.load(); }, &meters.send});
  }
  for (int k = 0; k < 2; ++k) {
    if (!args.receive[k]) continue;
    receive::receiver& link = receivers->link(k);
    watched.push_back({k == 0 ? "receive1" : "receive2", [&link] { return int{link.state.load()}; },
                       [](int st) { return receive::receiveStatusText(st); },
                       [&link] { return link.receivedBytes.load(); }, &link.level});
  }
  for (auto& w : watched) w.lastBytes = w.bytes();
  const auto emitStats = [](const Watched& w, int64_t bytes, double kbps) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"event\":\"stats\",\"link\":\"%s\",\"state\":%d,\"rms\":%d,\"peak\":%d,"
                  "\"bytes\":%lld,\"kbps\":%.1f}",
                  w.name, w.state(), w.meter->rms.load(), w.meter->peak.load(), static_cast<long long>(bytes),
                  kbps);
    emit(buf);
  };

  auto sampleAt = std::chrono::steady_clock::now();
  while (!g_stop.load()) {
    events.waitFor(40ms);
    for (auto& w : watched) {
      const int st = w.state();
      if (st != w.lastState) {
        w.lastState = st;
        emit(std::string("{\"event\":\"state\",\"link\":\"") + w.name + "\",\"state\":" +
             std::to_string(st) + ",\"text\":" + jsonString(w.text(st)) + "}");
      }
    }
    audio::expireStaleMeters(meters,
                             audio::LinkStates{control->state.load(), receivers->link(0).state.load(),
                                               receivers->link(1).state.load()},
                             base::unixMillis());
    const auto now = std::chrono::steady_clock::now();
    if (now - sampleAt >= 1s) {
      const double seconds = std::chrono::duration<double>(now - sampleAt).count();
      sampleAt = now;
      for (auto& w : watched) {
        const int64_t bytes = w.bytes();
        const double kbps = static_cast<double>(bytes - w.lastBytes) * 8.0 / 1000.0 / seconds;
        w.lastBytes = bytes;
        emitStats(w, bytes, kbps);
      }
    }
  }

  // The counts as the links leave them: a stopped link counts no more.
  control->stopSend();
  for (int k = 0; k < 2; ++k) receivers->stop(k);
  for (const auto& w : watched) emitStats(w, w.bytes(), 0.0);
  shutDown();
  for (const auto& w : watched) {
    emit(std::string("{\"event\":\"state\",\"link\":\"") + w.name + "\",\"state\":0,\"text\":" +
         jsonString(send::kStoppedText) + "}");
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
// Input and output names arrive as UTF-8 whatever the console's code page
// (see base::Utf8Arguments; linked with -municode).
int wmain(int argc, wchar_t** wargv) {
  base::Utf8Arguments utf8Args(argc, wargv);
  char** argv = utf8Args.argv();
#else
int main(int argc, char** argv) {
#endif
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (argc < 2) {
    usage();
    return kExitUsage;
  }
  const std::string_view cmd = argv[1];
  if (cmd == "devices") return runDevices();
  if (cmd == "run") {
    auto args = parseRun(argc, argv);
    if (!args) return kExitUsage;
    return runLinks(*args);
  }
  usage();
  return kExitUsage;
}
