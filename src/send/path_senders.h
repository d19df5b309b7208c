// The native Opus send link over two paths: one capture, encoder and muxer
// (the session's), every muxed frame handed to both paths, each path its own
// task, socket, queue, connection and retry. A path that is down, slow to
// connect or blocked in a send never holds up the capture or the other
// path: the capture only offers frames, and a path's full queue loses its
// own oldest frame.
//
//   send::PathSenders paths(native, server, {...}, link);
//   if (auto up = paths.waitFirstUp(token); !up) return up.error();   // every path failed
//   ... capture, encode, mux ...
//   paths.offer(frame);                       // each path gets its copy
//   if (auto err = paths.allDown()) return *err;   // no path left up: the attempt ends
//   // the destructor stops and joins both tasks
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/error.h"
#include "core/link_paths.h"
#include "core/link_values.h"
#include "send/send_link.h"
#include "transport/audio_server.h"
#include "transport/native_libraries.h"
#include "transport/srt_caller.h"

namespace send {

// Frames a path may hold while its network is slow: 4 × 20 ms, as the one
// path's queue.
inline constexpr std::size_t kPathQueueCapacity = 4;

struct PathSendersArgs {
  std::string id;  // the link's send ID (path B adds core::kPathBSuffix)
  core::Latency latency;
  transport::SrtCallerTexts texts;
  std::string sendFailed;        // a message libsrt did not take: the path broke
  std::filesystem::path logDir;  // the paths' outage lines
  std::string logPrefix;         // "Envio Opus nativo"
};

class PathSenders {
 public:
  // Starts one task per path at once; each connects, sends, and after a
  // failure waits core::kRetryPause and connects again, until `token` stops
  // or the object goes.
  PathSenders(transport::NativeAudio& native, transport::AudioServer& server, std::stop_token token,
              PathSendersArgs args, SendLink& link);
  // Stops both tasks and waits for them; each closes its socket. The link's
  // path records and its SRT sample go with them.
  ~PathSenders();
  PathSenders(const PathSenders&) = delete;
  PathSenders& operator=(const PathSenders&) = delete;

  // Until a path is connected (success), or every path has failed since the
  // start with none connected (path A's error: the attempt fails, as one
  // path's would), or `token` stops (its error).
  base::Status waitFirstUp(std::stop_token token);

  // One muxed frame to every path that is connected; never blocks.
  void offer(std::span<const std::uint8_t> frame);

  // Once a path has been up: the error of the last path to fail when no
  // path is up any more, else nothing. The link is connected while any path is.
  std::optional<base::Error> allDown();

 private:
  using Packet = std::vector<std::uint8_t>;

  struct Path {
    explicit Path(core::PathId id) : id(id), queue(kPathQueueCapacity) {}
    const core::PathId id;
    base::Channel<Packet> queue;
    std::atomic<bool> up{false};
    std::atomic<bool> failed{false};  // has failed at least once since the start
  };

  void run(std::stop_token token, Path& path);
  // A path's state changed: wakes waitFirstUp and records the last error.
  void tell(Path& path, bool up, const std::optional<base::Error>& error);
  // The path owns the link's SRT sample: it is up and no path before it is.
  bool firstUp(const Path& path) const;

  transport::NativeAudio& native_;
  transport::AudioServer& server_;
  const PathSendersArgs args_;
  SendLink& link_;

  std::array<Path, 2> paths_{Path(core::PathId::a), Path(core::PathId::b)};
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::optional<base::Error> errorA_;    // under mu_: path A's last failure
  std::optional<base::Error> lastError_; // under mu_: the last failure of any path
  bool everUp_ = false;                  // under mu_

  base::CancelSource stop_;
  std::array<std::jthread, 2> tasks_;  // last: they use everything above
};

}  // namespace send
