// Windows tests under Wine: a shell script run by the host (Linux), for the
// programs only the host has — the SRT relay, FFmpeg reading a stream back,
// divadir-render drawing with Cairo. Wine starts Linux programs when asked
// to; the script lives in a folder of its own under the host's /tmp, which
// the test sees as Z:\tmp\... . Wine's handle of a host program does not
// tell when it ends, so the script says so itself: it creates "ended" in its
// folder as its last act, and it may watch for "stop" to end early.
//
//   auto s = testsupport::HostScript::start("exec ffmpeg ... out.raw");
//   ASSERT_TRUE(s) << s.error().text;
//   ASSERT_TRUE((*s)->waitEnded(30s));
//   auto pcm = tone::readRawPCM((*s)->file("out.raw"));
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace testsupport {

class HostScript {
 public:
  // Whether host programs can be started (only under Wine).
  static bool available();

  // Starts `body` with /bin/sh in a new host folder (its working directory).
  static base::Result<std::unique_ptr<HostScript>> start(const std::string& body);

  // Writes "stop" (a script that watches for it ends), then waits up to 10 s
  // for "ended" and removes the folder.
  ~HostScript();
  HostScript(const HostScript&) = delete;
  HostScript& operator=(const HostScript&) = delete;

  // The folder as the host names it (for the script's own arguments).
  const std::string& hostDir() const { return hostDir_; }
  // A file of the folder as this test reaches it.
  std::filesystem::path file(const std::string& name) const;

  bool waitForFile(const std::string& name, std::chrono::milliseconds limit) const;
  bool waitEnded(std::chrono::milliseconds limit) const { return waitForFile("ended", limit); }
  void requestStop() const;

 private:
  HostScript() = default;
  std::string hostDir_;
  std::filesystem::path dir_;
};

// A host path (/tmp/x) as this test reaches it (Z:\tmp\x).
std::filesystem::path hostPath(const std::string& unixPath);

// The Linux build's programs folder (build/linux/bin), where the relay and
// divadir-render are.
std::string hostLinuxBin();

}  // namespace testsupport
