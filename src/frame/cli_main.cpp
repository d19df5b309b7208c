// divadir-cli: the engine without a window, for machines without a desktop
// and for testing. `run` drives the links exactly as the window's buttons
// would (same checks, same retries, same session log) until SIGINT or
// SIGTERM; `devices` prints the lists the window would offer.
//
// Standard output carries one JSON object per line:
//   {"event":"state","link":"send","state":N,"text":"..."}   on every change
//   {"event":"stats","link":"send","state":N,"rms":R,"peak":P,"bytes":B,"kbps":K}  once a second
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/input_names.h"
#include "audio/level_meter.h"
#include "audio/wave_in.h"
#include "base/clock.h"
#include "base/text.h"
#include "divadir/build_settings.h"
#include "frame/config.h"
#include "send/send_control.h"
#include "transport/audio_server.h"
#include "transport/native_audio.h"
#include "transport/stream_id.h"
#include "ui/poster.h"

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
               "uso: divadir-cli run [--server HOST] --send ID [--codec opus|aac] [--bitrate KBPS]\n"
               "                     [--latency MS] [--input NOME]\n"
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

// Wakes the main loop when a task posts; the main loop plays the window thread.
class WakePoster final : public ui::Poster {
 public:
  void post(uint32_t) override {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  void waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// "12a", " 42 " and the like: the same reading the settings window does.
std::optional<int64_t> parseInteger(std::string_view text) {
  const std::string t = base::trimSpace(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    if (v > 1'000'000'000'000LL) return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return negative ? -v : v;
}

struct RunArgs {
  std::string server = divadir::build::kAudioServerHost;
  std::optional<std::string> send;
  std::string codec = "opus";
  int64_t bitrate = 96;
  int64_t latency = 300;
  std::string input = std::string(audio::kSystemDefaultInput);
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
      if (!v || frame::normalizedBitrate(*v) != *v) {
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
    } else {
      usage();
      return std::nullopt;
    }
  }
  if (!a.send) {
    usage();
    return std::nullopt;
  }
  *a.send = base::trimSpace(*a.send);
  if (!transport::validStreamID(*a.send) || a.send->empty()) {
    std::fprintf(stderr, "%s\n", transport::kInvalidStreamIDText);
    return std::nullopt;
  }
  return a;
}

int runDevices() {
  auto driver = audio::systemWaveIn();
  std::printf("Entradas (opus):\n");
  for (const auto& name : audio::nativeInputNames(*driver)) std::printf("  %s\n", name.c_str());
  return 0;
}

int runLinks(const RunArgs& args) {
  auto waveIn = audio::systemWaveIn();

  // The input list as the window would show it for the codec.
  const std::vector<std::string> inputs = audio::nativeInputNames(*waveIn);
  std::string input = args.input;
  if (std::find(inputs.begin(), inputs.end(), input) == inputs.end()) {
    // A name from an earlier run (or a bare device name) finds its device
    // the same way the session will; refuse it now rather than retry forever.
    auto id = audio::nativeInputID(*waveIn, input);
    if (!id) {
      std::fprintf(stderr, "%s\n", id.error().text.c_str());
      return kExitUsage;
    }
  }

  frame::GlobalConfig config;
  config.load();
  frame::config cfg = config.get();
  cfg.Codec = args.codec;
  cfg.Bitrate = args.bitrate;
  cfg.LatencyMS = args.latency;
  config.store(cfg);

  WakePoster poster;
  audio::Meters meters;
  transport::AudioServerSettings serverSettings = transport::AudioServerSettings::fromBuild();
  serverSettings.host = args.server;
  transport::AudioServer server(serverSettings);
  transport::NativeAudio native(transport::nativeLibraryFiles({}));
  auto control = std::make_unique<send::SendControl>(native, server, *waveIn, meters, poster,
                                                     frame::configDir());

  send::SendWindowValues values;
  values.input = input;
  values.inputsReady = true;
  values.inputNames = inputs;
  values.window.input = input;
  values.window.inputsReady = true;
  values.window.output = cfg.Output;
  values.window.output2 = cfg.Output2;
  values.window.sendID = *args.send;
  // The saved receive IDs go through the same check as in the window: a send
  // ID equal to one of them is refused rather than the saved ID dropped.
  values.window.recvID = cfg.RecvID;
  values.window.recvID2 = cfg.RecvID2;

  const send::StartResult r = control->startSendFromUI(values, config);
  if (r.outcome == send::StartOutcome::message) {
    std::fprintf(stderr, "%s\n", r.message.c_str());
    return kExitUsage;
  }
  if (r.outcome == send::StartOutcome::openSettings) {
    std::fprintf(stderr, "%s\n", transport::kInvalidStreamIDText);
    return kExitUsage;
  }
  if (args.codec == "aac") {
    // The FFmpeg sender is not wired into this runner yet.
    control->stopSend();
    std::fprintf(stderr, "o envio AAC ainda não está disponível neste modo\n");
    return kExitUsage;
  }

  int lastState = -1;
  int64_t lastBytes = control->sentBytes.load();
  auto sampleAt = std::chrono::steady_clock::now();
  while (!g_stop.load()) {
    poster.waitFor(40ms);
    const int st = control->state.load();
    if (st != lastState) {
      lastState = st;
      emit("{\"event\":\"state\",\"link\":\"send\",\"state\":" + std::to_string(st) +
           ",\"text\":" + jsonString(control->statusText()) + "}");
    }
    audio::expireStaleMeters(meters, audio::LinkStates{st, 0, 0}, base::unixMillis());
    const auto now = std::chrono::steady_clock::now();
    if (now - sampleAt >= 1s) {
      const int64_t bytes = control->sentBytes.load();
      const double seconds = std::chrono::duration<double>(now - sampleAt).count();
      const double kbps = static_cast<double>(bytes - lastBytes) * 8.0 / 1000.0 / seconds;
      lastBytes = bytes;
      sampleAt = now;
      char buf[256];
      std::snprintf(buf, sizeof buf,
                    "{\"event\":\"stats\",\"link\":\"send\",\"state\":%d,\"rms\":%d,\"peak\":%d,"
                    "\"bytes\":%lld,\"kbps\":%.1f}",
                    st, meters.send.rms.load(), meters.send.peak.load(), static_cast<long long>(bytes),
                    kbps);
      emit(buf);
    }
  }

  control->stopSend();
  emit("{\"event\":\"state\",\"link\":\"send\",\"state\":0,\"text\":" +
       jsonString(send::kStoppedText) + "}");
  // Shutdown order: the send task first, then the libraries.
  native.close(transport::NativeLinks{
      [&] { control->cancelNativeSend(); },
      [&](base::Deadline d) { return control->waitNativeSendEnded(d); },
      [](base::Deadline) { return true; },
  });
  control.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
