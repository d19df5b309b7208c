// A PulseAudio server for tests that capture or play sound.
//
// Every test process gets one server with the same four 48 kHz mono null
// sinks. A sink's ".monitor" source records exactly what was played into the
// sink, so a test plays a tone into one sink and captures or records its
// monitor. Each sink's description is its name, so the monitor shows up as
// a capture device named "Monitor of <sink>" both in our PulseAudio backend
// and in Wine's winmm.
//
// Linux: when PULSE_SERVER is already set (the test script may start one
// daemon for the whole run), that server is used and any missing test sink
// is loaded into it; otherwise a private daemon is started in a temporary
// directory of its own (socket, runtime, home, state), with no default
// script, never exiting on idle, and stopped by its PID when the process
// ends. Either way PULSE_SERVER is set for the process, so libpulse (ours,
// pacat's, Wine's) reaches that server and no other.
//
// Windows (under Wine): the server must come from the environment
// (PULSE_SERVER, with sinks made as by daemonScript()); tests skip without
// it. Playing and recording go through winmm's wave-out and wave-in, which
// Wine's winepulse driver routes to the server.
//
//   class CaptureTest : public pulse::PulseTest {};
//   TEST_F(CaptureTest, Tone) {
//     auto play = pulse::Playback::start(pulse::kSinkA, tone::sineSamples(997, -12, 48000));
//     ASSERT_TRUE(play) << play.error().text;
//     ... capture "Monitor of sonvale_a" ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace pulse {

inline constexpr const char* kSinkA = "sonvale_a";
inline constexpr const char* kSinkB = "sonvale_b";
inline constexpr const char* kSinkC = "sonvale_c";
inline constexpr const char* kSinkD = "sonvale_d";
inline constexpr const char* kTestSinks[] = {kSinkA, kSinkB, kSinkC, kSinkD};

// The server's defaults: wave output "Padrão do sistema" plays into
// kDefaultSink; capture "Padrão do sistema" (WAVE_MAPPER) records the
// monitor of kDefaultSourceSink. They differ on purpose, so that a test
// using both defaults cannot feed its own output back into its input.
inline constexpr const char* kDefaultSink = kSinkA;
inline constexpr const char* kDefaultSourceSink = kSinkB;

inline constexpr int kRate = 48000;

// The capture device name of a sink's monitor: "Monitor of <sink>".
std::string monitorName(std::string_view sink);

// That monitor's entry in the program's own capture list, as the CLI's
// --input takes it ("Monitor of <sink> [entrada N]"); empty when the list
// has none.
std::string monitorInputName(std::string_view sink);

// The daemon script (pulseaudio -n -F <script>) that makes the test sinks
// and serves the native protocol, without authentication, on `socketPath`.
// The test script uses the same text when it starts a daemon for a run.
std::string daemonScript(std::string_view socketPath);

class Server {
 public:
  // The process's server, started or found on first use; the error says why
  // there is none. Call from a test's own thread.
  static base::Result<Server*> shared();

  ~Server();  // stops a daemon we started (by PID) and removes its folder
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "unix:<socket>" as PULSE_SERVER holds it.
  const std::string& address() const { return address_; }
  // True when this process started the daemon.
  bool ownsDaemon() const { return pid_ > 0; }

 private:
  Server() = default;
  static base::Result<std::unique_ptr<Server>> make();

  std::string address_;
  std::string dir_;  // our daemon's temporary folder
  long pid_ = 0;
};

// A second daemon, apart from the process's server, for a program under test
// that must meet a sound server behaving badly: started with the test
// sinks, frozen (SIGSTOP) and thawed on demand, stopped when destroyed.
// The program reaches it through PULSE_SERVER=address(). Linux only.
class PrivateServer {
 public:
  static base::Result<std::unique_ptr<PrivateServer>> start();
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  const std::string& address() const { return address_; }
  // The daemon stops answering without closing anything, as a hung server.
  bool freeze();
  bool thaw();

 private:
  PrivateServer() = default;
  std::string address_;
  std::string dir_;
  long pid_ = 0;
};

// Plays s16le mono 48 kHz samples into a sink, over and over until stopped.
class Playback {
 public:
  static base::Result<std::unique_ptr<Playback>> start(std::string_view sink, std::vector<int16_t> samples);
  ~Playback();  // stop()
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;
  void stop();

  struct Impl;

 private:
  explicit Playback(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Records a sink's monitor (s16le mono 48 kHz) from start() until stop().
class Recording {
 public:
  static base::Result<std::unique_ptr<Recording>> start(std::string_view sink);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // Samples recorded so far.
  std::size_t size() const;
  // Ends the recording and returns everything recorded.
  std::vector<int16_t> stop();

  struct Impl;

 private:
  explicit Recording(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Adds one more 48 kHz mono null sink (description = name, unless one is
// given: devices list by their description) to the server and returns its
// module number; unloadModule takes it away again, which ends every stream
// on its monitor as an unplugged device would. Linux only (pactl); an error
// on Windows.
base::Result<std::uint32_t> loadSink(std::string_view name, std::string_view description = {});
base::Status unloadModule(std::uint32_t module);

// A null sink of the test's own (tests running side by side share the
// server) with `samples` playing into it over and over. Destroying it stops
// the sound, then takes the sink away. Linux only, as loadSink.
class ToneSink {
 public:
  static base::Result<std::unique_ptr<ToneSink>> start(std::string_view sink, std::vector<int16_t> samples);
  ~ToneSink();
  ToneSink(const ToneSink&) = delete;
  ToneSink& operator=(const ToneSink&) = delete;
  const std::string& sink() const { return sink_; }
  // Stops the sound and keeps the sink: its monitor records silence.
  void silence() { playback_.reset(); }
  // Plays `samples` into the sink again, over and over.
  base::Status play(std::vector<int16_t> samples);

 private:
  ToneSink() = default;
  std::string sink_;
  std::uint32_t module_ = 0;
  std::unique_ptr<Playback> playback_;
};

// A ToneSink named `sink` playing `samples`, kept in `holder` (the sound
// lasts as long as it does); returns the monitor's entry in the program's
// capture list, as the CLI's --input takes it, or "" after adding a test
// failure that says what was missing.
std::string playIntoOwnSink(std::string_view sink, std::vector<int16_t> samples, std::unique_ptr<ToneSink>& holder);

// Records `seconds` of a sink's monitor (the first samples that arrive).
base::Result<std::vector<int16_t>> recordMonitor(std::string_view sink, double seconds);

// Base for tests that need the server: fails (Linux) or skips (Windows
// without PULSE_SERVER) when there is none.
class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  Server* server_ = nullptr;
};

}  // namespace pulse
