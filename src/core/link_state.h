// What a link is doing, as the window's status lines and meters, the LCD
// panel, the headless runner's JSON and the log monitor read it. The numbers
// are the ones those fronts have always shown ("state":2 is connected), so
// they are fixed: linkStateNumber gives them.
#pragma once

#include <cstdint>

namespace core {

enum class LinkState : std::int32_t {
  stopped = 0,
  connecting = 1,
  connected = 2,
  // The attempt ended; the next one follows after kRetryPause (link_runner.h).
  failed = 3,
  // Send link, AAC codec: FFmpeg could not be started; retried after the pause too.
  ffmpegNotStarted = 4,
};

constexpr int linkStateNumber(LinkState state) { return static_cast<int>(state); }

}  // namespace core
