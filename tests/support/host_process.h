// Linux programs run by the Windows test runner under Wine: the relay, the
// SRT reader, FFmpeg and ffprobe that check a stream from outside.
//
// Wine starts a host (ELF) program when asked to, but hands back no handle
// to wait on or signal, so each program runs under a small host shell
// script in a folder of its own below /tmp: the script records the
// program's PID, sends its standard output and error to files and writes
// the exit status when it ends. The runner reads those files through Z:,
// which is the host's root in every Wine prefix, and stops a program by
// running `kill` on the host. Every program runs under `timeout`, so
// nothing outlives a runner that crashed. On Windows proper there is no
// host: available() is false and tests skip.
//
//   auto relay = testsupport::HostProcess::start({relayPath, "--listen", "127.0.0.80"}, "relay");
//   ASSERT_TRUE(relay) << relay.error().text;
//   ASSERT_TRUE((*relay)->waitForError("listening on", 20s)) << (*relay)->errors();
//   auto probe = testsupport::runOnHost({"ffprobe", ...}, "ffprobe", 60s);
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testsupport {

class HostProcess {
 public:
  // True under Wine.
  static bool available();

  // Starts argv[0] (a host path, or a name on the host's PATH) with its
  // arguments, standard input from /dev/null. It is ended after `limit`
  // whatever happens.
  static base::Result<std::unique_ptr<HostProcess>> start(const std::vector<std::string>& argv, std::string name,
                                                          std::chrono::seconds limit = std::chrono::seconds(180));
  // Stops it if it still runs and removes its folder.
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  const std::string& name() const { return name_; }
  // Its folder as the host names it (for files it should write) and as
  // this process reaches it.
  const std::string& hostFolder() const { return hostDir_; }
  const std::filesystem::path& folder() const { return dir_; }

  // What it wrote so far.
  std::string output() const;
  std::string errors() const;
  // Waits until `text` shows in its standard error; false on the time-out
  // or when it ended without writing it.
  bool waitForError(std::string_view text, std::chrono::milliseconds timeout) const;

  // Its exit status once it ended (128 + N when killed by signal N).
  std::optional<int> exitCode() const;
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) const;
  // SIGTERM, then waits up to `grace` for the end; the exit status.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  HostProcess() = default;
  base::Status runScript(const std::string& fileName, const std::string& body) const;

  std::string name_;
  std::string hostDir_;
  std::filesystem::path dir_;
  long pid_ = 0;
};

struct HostRun {
  int code = -1;
  std::string output;
  std::string errors;
};

// Runs a host program to its end; an error when it cannot start or is still
// running after `timeout`.
base::Result<HostRun> runOnHost(const std::vector<std::string>& argv, std::string name,
                                std::chrono::seconds timeout = std::chrono::seconds(120));

// The Linux relay (tools/audio-server at `relayPath`) on the host, listening
// on `address`, port 8890, with `extraArgs` after those (e.g. its
// --passphrase-file, a host path); an error with its output when it does not
// say so within 30 s.
base::Result<std::unique_ptr<HostProcess>> startRelayOnHost(const std::string& relayPath, const std::string& address,
                                                            const std::vector<std::string>& extraArgs = {});

// A host path ("/tmp/x") as this process names it ("Z:\tmp\x").
std::filesystem::path fromHostPath(std::string_view hostPath);
// And back: a path of this process ("C:\users\...") as the host names it,
// for a host program that must read a file the test wrote. An error outside
// Wine.
base::Result<std::string> toHostPath(const std::filesystem::path& path);

}  // namespace testsupport
