/*
 * Supervises a link's attempts: run marks it connecting, makes one attempt, logs the error, stores
 * the outcome and pauses. Its record writes go through setState, and one refused because the run
 * has ended stops the loop. connectedSinceLog_ tells run that a connection came between two
 * refusals.
 */
#include "core/link_runner.h"

#include "core/link_values.h"
#include "core/session_log.h"

namespace core {

bool LinkRun::setState(LinkState state, const std::function<void()>& also) const {
  if (!ifLive([&] {
        if (also) also();
        link_.state.store(state);
      })) {
    return false;
  }
  if (state == LinkState::connected) connectedSinceLog_->store(true);
  // The lock is released by now, so an observer that takes it does not deadlock.
  link_.events.linkChanged(link_.id);
  return true;
}

void LinkRun::run(const Loop& loop, const std::function<std::optional<AttemptEnd>()>& attempt) const {
  std::string loggedRefusal;  // the encryption refusal last logged, if nothing else came since
  while (live()) {
    if (!setState(LinkState::connecting, loop.onConnecting)) return;

    const std::optional<AttemptEnd> end = attempt();
    if (!end || !live()) return;

    bool repeated = false;
    // Reading also clears the flag, so one connection resets the remembered refusal once.
    if (connectedSinceLog_->exchange(false)) loggedRefusal.clear();
    if (isLinkSecretRefusal(end->error)) {
      repeated = end->error == loggedRefusal;
      loggedRefusal = end->error;
    } else {
      loggedRefusal.clear();
    }
    if (end->log && !end->error.empty() && !repeated) {
      if (auto log = openLogIn(loop.logDir)) {
        log.printf("%.*s: %s\n", static_cast<int>(loop.logPrefix.size()), loop.logPrefix.data(),
                   end->error.c_str());
      }
    }
    // The error and the state change under one lock, so a locked reader sees them together.
    if (!setState(end->state, [&] {
          if (loop.onFailed) loop.onFailed();
          link_.lastError = end->error;
        })) {
      return;
    }

    if (!pause_(kRetryPause)) return;
  }
}

}  // namespace core
