// divadir-cli: the engine without a window, for machines without a desktop
// and for testing. `run` drives the links exactly as the window's buttons
// would (same checks, same retries, same session log) until SIGINT,
// SIGTERM or SIGHUP; `devices` prints the lists the window would offer.
//
// Standard output carries one JSON object per line:
//   {"event":"state","link":"send","state":N,"text":"..."[,"error":"..."]}   on every change
//     ("error": why the last attempt failed, with state 3)
//   {"event":"stats","link":"send","state":N,"rms":R,"peak":P,"bytes":B,"kbps":K,"overruns":O[,"srt":{...}]}  once a second
//   {"event":"dead_air","link":"send","active":true|false,"seconds":S,"text":"..."}  when dead air starts / ends
// with "link" "send", "receive1" or "receive2" for each link that runs.
// "srt" holds SRT's own figures of the link's socket while it is connected
// through libsrt (not the AAC send link, whose socket is FFmpeg's):
//   "rtt_ms", "send_kbps", "recv_kbps", "lost", "retransmitted", "dropped",
//   "rcvbuf_ms", "rcvbuf_packets".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/alarm_notifier.h"
#include "app/cli_args.h"
#include "app/engine.h"
#include "app/link_json.h"
#include "app/link_commands.h"
#include "app/status_service.h"
#include "audio/input_names.h"
#include "base/clock.h"
#include "audio/device_catalog.h"
#include "base/text.h"
#include "core/config.h"
#include "platform/process.h"
#include "ui/view_logic.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_stop{false};

extern "C" void onSignal(int) { g_stop.store(true); }

// How long a stop asked by a signal may wait to be seen by the main loop.
constexpr int kStopLookMS = 250;

void usage() { std::fputs(app::cliUsageText().c_str(), stderr); }

void refuse(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Wakes the main loop whenever the engine reports; the loop plays the
// window thread and reads what changed.
class WakeOnEvents final : public core::LinkEvents {
 public:
  void linkChanged(core::LinkId) override { wake(); }
  void inputsScanned() override { wake(); }
  void outputsScanned() override { wake(); }
  void updateNoticeWaiting() override { wake(); }
  void deadAir(core::LinkId link, bool started, int64_t seconds) override {
    {
      std::lock_guard lock(mu_);
      deadAir_.push_back({link, started, seconds});
    }
    wake();
  }

  struct DeadAir {
    core::LinkId link;
    bool started;
    int64_t seconds;
  };
  // The dead-air changes reported since the last call, in order.
  std::vector<DeadAir> takeDeadAir() {
    std::lock_guard lock(mu_);
    return std::exchange(deadAir_, {});
  }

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
  std::vector<DeadAir> deadAir_;
};

// The program's own folder: where a Windows installation keeps FFmpeg,
// opus.dll and srt.dll beside the runner. Always a full path, so nothing is
// looked up in the current directory.
std::filesystem::path ownFolder() {
  if (auto exe = platform::executablePath()) return exe->parent_path();
  // Without it (a /proc-less Linux) the folder the program was started
  // from, made absolute; still never the bare names.
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path("/") : here;
}

app::EngineOptions engineOptions() {
  app::EngineOptions options;
  options.runtimeDir = ownFolder();
  return options;
}

// The output list as the window shows it once scanned: "Padrão do
// sistema", then the wave outputs in device order.
std::vector<std::string> outputList(app::Engine& engine) {
  engine.devices().scanOutputDevices();
  return audio::applyScannedOutputs(engine.devices().scannedOutputs(), audio::ComboList{},
                                    engine.devices().outputsReachable())
      .items;
}

int runDevices() {
  core::NoLinkEvents nobody;
  app::Engine engine(engineOptions(), nobody);
  std::printf("Entradas (opus):\n");
  for (const auto& name : audio::nativeInputNames(engine.waveIn())) std::printf("  %s\n", name.c_str());
  // The AAC list is what FFmpeg reports, as the window's scan gets it.
  engine.devices().scanInputDevices("aac");
  std::printf("Entradas (aac):\n");
  for (const auto& name : engine.devices().scannedInputs()) std::printf("  %s\n", name.c_str());
  std::printf("Saídas:\n");
  for (const auto& name : outputList(engine)) std::printf("  %s\n", name.c_str());
  return 0;
}

// One link this run drives, and what was last printed of it.
struct Watched {
  core::LinkId link;
  int lastState = -1;
  int64_t lastBytes = 0;
};

// The status text the window shows for the link.
std::string statusText(const core::LinkSnapshot& s) {
  return s.link == core::LinkId::send ? ui::sendStatusText(s.state, s.codec, s.bitrateKbps)
                                      : ui::receiveStatusText(s.state);
}

void emitDeadAir(const WakeOnEvents::DeadAir& d) { emit(app::deadAirJson(d.link, d.started, d.seconds)); }

// The saved settings, with what the command line gave in their place for
// this run. Held in memory only: a link start saves them as the window
// would, and only once every link has passed its checks.
core::config runSettings(const app::RunArgs& args, core::GlobalConfig& config) {
  config.load();
  core::config cfg = config.get();
  if (args.codec) cfg.Codec = std::string(args.codec->name());
  if (args.bitrate) cfg.Bitrate = args.bitrate->kbps();
  if (args.latency) cfg.LatencyMS = args.latency->ms();
  if (args.passphrase) cfg.Passphrase = args.passphrase->text();
  if (args.keyLength) cfg.KeyLength = args.keyLength->bytes();
  if (args.serverB) cfg.ServerB = *args.serverB;
  if (args.sourceA) cfg.SourceA = *args.sourceA;
  if (args.sourceB) cfg.SourceB = *args.sourceB;
  config.set(cfg);
  return cfg;
}

// The send link's input list as the window would show it for the codec,
// and the selected input: --input, else the saved one.
struct InputChoice {
  std::vector<std::string> inputs;
  std::string input;
};

// Nothing when the run is refused (already said on standard error).
std::optional<InputChoice> chooseInput(const app::RunArgs& args, const core::config& cfg, app::Engine& engine) {
  InputChoice c;
  c.input = args.input.value_or(cfg.Input);
  if (!args.send) return c;
  if (core::codecOf(cfg).info().inputs == core::InputListing::ffmpeg) {
    engine.devices().scanInputDevices(core::codecOf(cfg).name());
    c.inputs = engine.devices().scannedInputs();
    const auto listed = [&](const std::string& name) {
      return std::find(c.inputs.begin(), c.inputs.end(), name) != c.inputs.end();
    };
    if (args.input && !c.inputs.empty() && !listed(c.input)) {
      refuse("entrada de áudio não encontrada: " + c.input);
      return std::nullopt;
    }
    // A saved input FFmpeg no longer lists: the first listed, as the window selects it.
    if (!args.input && !c.inputs.empty() && !listed(c.input)) c.input = c.inputs.front();
    if (c.inputs.empty()) c.inputs.push_back(c.input);  // the saved input stays selectable
    return c;
  }
  if (c.input.empty()) c.input = std::string(audio::kSystemDefaultInput);
  c.inputs = audio::nativeInputNames(engine.waveIn());
  if (std::find(c.inputs.begin(), c.inputs.end(), c.input) == c.inputs.end()) {
    // A name from an earlier run (or a bare device name) finds its device
    // the same way the session will; refuse it now rather than retry forever.
    auto id = audio::nativeInputID(engine.waveIn(), c.input);
    if (!id) {
      refuse(id.error().text);
      return std::nullopt;
    }
  }
  return c;
}

// What the window's fields would hold for this run's links.
struct RunValues {
  app::SendWindowValues send;
  app::ReceiveWindowValues receive[core::kReceiveLinkCount];
};

// Each receive link plays on its chosen output: --outputN, which must be
// listed now, else the saved output, which the link waits for while it is
// absent (as in the window), never playing on another in its place. The
// window's other fields: what is given here, else what was saved; lists that
// were not given are saved as they were. Nothing when the run is refused.
std::optional<RunValues> runValues(const app::RunArgs& args, const core::config& cfg, InputChoice input,
                                   app::Engine& engine) {
  const std::vector<std::string> outputs = outputList(engine);
  int outputPosition[core::kReceiveLinkCount] = {};
  const auto savedOutput = [&cfg](std::size_t k) -> const std::string& { return cfg.output(core::receiveLink(k)); };
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    if (!args.receive[k]) continue;
    const std::string& wanted = args.output[k] ? *args.output[k] : savedOutput(k);
    const auto it = std::find(outputs.begin(), outputs.end(), wanted);
    if (it != outputs.end()) {
      outputPosition[k] = static_cast<int>(it - outputs.begin());
    } else if (args.output[k]) {
      refuse("Saída de áudio não encontrada: " + wanted);
      return std::nullopt;
    }
  }

  RunValues v;
  app::SendWindowValues& values = v.send;
  values.input = input.input;
  values.inputsReady = true;
  values.inputNames = std::move(input.inputs);
  values.window.input = input.input;
  values.window.inputsReady = args.input.has_value();
  values.window.sendID = args.send ? args.send->text() : cfg.id(core::LinkId::send);
  // The saved receive IDs go through the same check as in the window: a send
  // ID equal to one of them is refused rather than the saved ID dropped.
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    values.window.output[k] = args.output[k] ? *args.output[k] : savedOutput(k);
    values.window.recvID[k] = args.receive[k] ? args.receive[k]->text() : cfg.id(core::receiveLink(k));
  }

  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    if (!args.receive[k]) continue;
    app::ReceiveWindowValues& rv = v.receive[k];
    rv.streamID = args.receive[k]->text();
    rv.sendID = values.window.sendID;
    rv.outputPosition = outputPosition[k];
    rv.output = args.output[k] ? *args.output[k] : savedOutput(k);
    rv.outputsReady = true;
    rv.window = values.window;
  }
  return v;
}

// Every link is checked before any starts: a start the window would answer
// with a message (or with the settings window) ends the run with config.ini
// untouched. False when one is refused.
bool everyLinkMayStart(const app::RunArgs& args, const RunValues& v, app::Engine& engine) {
  const auto refused = [](const std::optional<app::StartResult>& r) {
    if (!r) return false;
    refuse(r->outcome == app::StartOutcome::openSettings ? std::string(core::kInvalidStreamIDText) : r->message);
    return true;
  };
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    if (args.receive[k] && refused(app::refuseReceiveStart(engine.receivers(), v.receive[k]))) return false;
  }
  return !(args.send && refused(app::refuseSendStart(v.send)));
}

void startLinks(const app::RunArgs& args, const RunValues& v, app::Engine& engine, core::GlobalConfig& config) {
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    if (args.receive[k]) (void)app::startReceiveFromUI(engine.receivers(), core::receiveLink(k), v.receive[k], config);
  }
  if (args.send) (void)app::startSendFromUI(engine.send(), v.send, config);
}

// The links this run drives.
std::vector<Watched> watchedLinks(const app::RunArgs& args, app::Engine& engine) {
  std::vector<Watched> watched;
  if (args.send) watched.push_back({core::LinkId::send});
  for (std::size_t k = 0; k < core::kReceiveLinkCount; ++k) {
    if (args.receive[k]) watched.push_back({core::receiveLink(k)});
  }
  const int64_t nowMS = base::unixMillis();
  for (auto& w : watched) w.lastBytes = engine.snapshot(w.link, nowMS).bytes;
  return watched;
}

// Prints the links' changes and figures until a signal asks to stop. The
// loop sleeps until the engine reports, the next second's figures are due,
// or kStopLookMS has passed: a signal handler can wake nobody, so a stop
// asked by a signal is seen within that time.
void reportUntilStopped(std::vector<Watched>& watched, WakeOnEvents& events, app::Engine& engine) {
  auto sampleAt = std::chrono::steady_clock::now();
  while (!g_stop.load()) {
    const auto untilStats = std::chrono::ceil<std::chrono::milliseconds>(sampleAt + 1s - std::chrono::steady_clock::now());
    events.waitFor(std::clamp(untilStats, 1ms, std::chrono::milliseconds(kStopLookMS)));
    for (auto& w : watched) {
      const core::LinkSnapshot s = engine.snapshot(w.link, base::unixMillis());
      const int st = core::linkStateNumber(s.state);
      if (st != w.lastState) {
        w.lastState = st;
        // The cause of a failure (never a secret: error texts hold none).
        emit(app::linkStateJson(w.link, st, statusText(s),
                                s.state == core::LinkState::failed ? std::string_view(s.lastError) : std::string_view()));
      }
    }
    for (const auto& d : events.takeDeadAir()) emitDeadAir(d);
    engine.expireStaleMeters(base::unixMillis());
    const auto now = std::chrono::steady_clock::now();
    if (now - sampleAt >= 1s) {
      const double seconds = std::chrono::duration<double>(now - sampleAt).count();
      sampleAt = now;
      for (auto& w : watched) {
        const core::LinkSnapshot s = engine.snapshot(w.link, base::unixMillis());
        const double kbps = static_cast<double>(s.bytes - w.lastBytes) * 8.0 / 1000.0 / seconds;
        w.lastBytes = s.bytes;
        emit(app::linkStatsJson(s, kbps));
      }
    }
  }
}

int runLinks(const app::RunArgs& args) {
  WakeOnEvents events;
  app::EngineOptions options = engineOptions();
  options.server.host = args.server;
  auto engine = std::make_unique<app::Engine>(options, events);

  core::GlobalConfig config;
  const core::config cfg = runSettings(args, config);
  engine->setDeadAirSeconds(core::deadAirSecondsOf(cfg));
  // A saved passphrase outside SRT's rule would leave the links unencrypted
  // and meet the server's refusal under another name: refused here.
  if (!cfg.Passphrase.empty() && !core::linkSecretOf(cfg)) {
    refuse(core::kInvalidPassphraseText);
    return app::kExitUsage;
  }
  engine->setLinkSecret(core::linkSecretOf(cfg));
  // The second path as saved (or given): a value outside its rule would
  // send the path nowhere, so it is refused as the option would be.
  for (const auto& [value, check] : {std::pair{&cfg.ServerB, &core::checkServerHost},
                                     std::pair{&cfg.SourceA, &core::checkSourceAddress},
                                     std::pair{&cfg.SourceB, &core::checkSourceAddress}}) {
    if (value->empty()) continue;
    if (auto ok = check(*value); !ok) {
      refuse(ok.error().text);
      return app::kExitUsage;
    }
  }
  engine->setLinkPaths(core::linkPathsOf(cfg));

  // The status server, before any link starts: an address it cannot serve
  // is refused as a bad option would be.
  std::unique_ptr<app::StatusService> status;
  if (auto settings = app::statusSettingsOf(cfg); !settings) {
    refuse(settings.error().text);
    return app::kExitUsage;
  } else {
    if (args.status) settings->address = *args.status;
    if (!settings->address.empty()) {
      auto started = app::StatusService::start(*engine, *settings);
      if (!started) {
        refuse(started.error().text);
        return app::kExitUsage;
      }
      status = std::move(*started);
      const auto endpoint = app::parseStatusAddress(settings->address);
      const std::string host = endpoint->ipv6 ? "[" + endpoint->host + "]" : endpoint->host;
      emit("{\"event\":\"status\",\"url\":" +
           app::jsonString("http://" + host + ":" + std::to_string(status->port()) + "/") + "}");
    }
  }

  // Alarms to config.ini's alarm_url, read from the engine as the status is.
  auto started = app::startAlarmsFor(*engine, cfg);
  if (!started) {
    refuse(started.error().text);
    return app::kExitUsage;
  }
  std::unique_ptr<app::AlarmNotifier> alarms = std::move(*started);

  auto input = chooseInput(args, cfg, *engine);
  if (!input) return app::kExitUsage;
  const auto values = runValues(args, cfg, std::move(*input), *engine);
  if (!values || !everyLinkMayStart(args, *values, *engine)) return app::kExitUsage;
  startLinks(args, *values, *engine, config);

  std::vector<Watched> watched = watchedLinks(args, *engine);
  reportUntilStopped(watched, events, *engine);

  // The counts as the links leave them: a stopped link counts no more.
  engine->stopAllLinks();
  status.reset();  // these two read the engine
  alarms.reset();
  for (const auto& w : watched) {
    const core::LinkSnapshot s = engine->snapshot(w.link, base::unixMillis());
    emit(app::linkStatsJson(s, 0.0));
  }
  engine.reset();
  // A dead air that the stop ended, reported while the engine went. From
  // here on only the links' names are read.
  for (const auto& d : events.takeDeadAir()) emitDeadAir(d);
  for (const auto& w : watched) {
    emit(app::linkStateJson(w.link, core::linkStateNumber(core::LinkState::stopped), ui::kStatusStopped));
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
#ifdef SIGHUP
  // A closed terminal or an ended session: stop the links as on Ctrl-C, so
  // FFmpeg finishes and nothing outlives the runner.
  std::signal(SIGHUP, onSignal);
#endif
  if (argc < 2) {
    usage();
    return app::kExitUsage;
  }
  const std::string_view cmd = argv[1];
  if (cmd == "devices") return runDevices();
  if (cmd == "run") {
    const auto parsed = app::parseRunArgs(std::vector<std::string>(argv + 2, argv + argc));
    if (const auto* no = std::get_if<app::RunArgsRefused>(&parsed)) {
      if (no->usage) {
        usage();
      } else {
        refuse(no->message);
      }
      return app::kExitUsage;
    }
    return runLinks(std::get<app::RunArgs>(parsed));
  }
  usage();
  return app::kExitUsage;
}
