// Runs an action on every way out of a scope, for what has no owning type of
// its own: a C library's handle, a signal to close, a counter to give back.
// Guards run in reverse order of declaration, so a scope releases in the
// reverse order of what it acquired.
//
//   const SrtSocket sock = api.createSocket();
//   base::ScopeExit closeSocket([&] { api.closeSocket(sock); });
//   ...
//   closeSocket.release();  // the socket found another owner
#pragma once

#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F action) : action_(std::move(action)) {}
  ~ScopeExit() {
    if (armed_) action_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The action will not run.
  void release() noexcept { armed_ = false; }

 private:
  F action_;
  bool armed_ = true;
};

}  // namespace base
