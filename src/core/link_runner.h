// How every link's supervising task runs: attempts, one after another, each
// failed one followed by the retry pause, until the operator stops the link.
// The native Opus sender, the FFmpeg sender and each receive link write
// their loop with a LinkRun; what differs is only what one attempt does and
// what tells the run that it has ended.
//
// A run may still be finishing when its link already belongs to the next
// run (a stop, then a start): every change a run makes to the link's record
// is therefore made under the link's lock and only while the run is live.
// The stop resets the record under the same lock, so nothing a finishing
// run writes can land after it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/link_events.h"
#include "core/link_id.h"
#include "core/link_state.h"

namespace core {

// The pause after a failed attempt, cut short when the run ends.
inline constexpr std::chrono::milliseconds kRetryPause{1500};

// How an attempt ended.
struct AttemptEnd {
  // What the link shows during the pause.
  LinkState state = LinkState::failed;
  // Why, as the link's last error (empty: it just ended).
  std::string error;
  // Whether the error goes to the session log as "<log prefix>: <error>".
  bool log = true;
};

// The link's record as a run writes it. The state and the last error are
// written only under `mu`.
struct LinkRecord {
  LinkId id;
  std::mutex& mu;
  std::atomic<LinkState>& state;
  std::string& lastError;
  LinkEvents& events;
};

class LinkRun {
 public:
  // `live`: whether the run still owns the link; asked under the link's lock
  // before every write. `pause`: waits the given time, ended early when the
  // run ends; false when it has ended.
  LinkRun(LinkRecord link, std::function<bool()> live, std::function<bool(std::chrono::milliseconds)> pause)
      : link_(link), live_(std::move(live)), pause_(std::move(pause)) {}

  bool live() const { return live_(); }

  // Runs `act` under the link's lock if the run is still live.
  template <class Act>
  bool ifLive(Act&& act) const {
    std::lock_guard lock(link_.mu);
    if (!live_()) return false;
    act();
    return true;
  }

  // Writes the state (and does `also`, in the same lock) while the run is
  // live, then tells the link's observer. False when the run has ended.
  bool setState(LinkState state, const std::function<void()>& also = {}) const;

  struct Loop {
    std::filesystem::path logDir;
    std::string_view logPrefix;          // "Falha na recepção IP", ...
    std::function<void()> onConnecting;  // under the lock, with the connecting state
    std::function<void()> onFailed;      // under the lock, with the failed state
  };
  // The retry loop: until the run ends, the connecting state, one attempt,
  // its error logged, its end's state, the pause. An attempt returns nullopt
  // when it saw the run end. A refusal for the link's encryption
  // (core::isLinkSecretRefusal) repeats on every retry until someone changes
  // a passphrase: it is logged once, and again only when the cause changes
  // or the link has connected in between.
  void run(const Loop& loop, const std::function<std::optional<AttemptEnd>()>& attempt) const;

 private:
  LinkRecord link_;
  // Set by setState(connected): the loop's record of a logged refusal ends.
  // Shared by the copies of a run (a value the receive links pass around).
  std::shared_ptr<std::atomic<bool>> connectedSinceLog_ = std::make_shared<std::atomic<bool>>(false);
  std::function<bool()> live_;
  std::function<bool(std::chrono::milliseconds)> pause_;
};

}  // namespace core
