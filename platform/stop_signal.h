// SIGTERM for a long-lived worker: it ends the worker between requests,
// never inside one. The signal stays blocked while a request is served and
// is let through only while the worker waits for the next one.
#pragma once

#include <signal.h>

namespace kupec {

class TStopSignal {
 public:
  // Installs the handler and blocks the signal in this thread.
  TStopSignal() noexcept;
  // Restores the disposition and the signal mask found.
  ~TStopSignal();
  TStopSignal(const TStopSignal&) = delete;
  TStopSignal& operator=(const TStopSignal&) = delete;

  // True once SIGTERM was sent, also while it waits blocked.
  bool Requested() const noexcept;
  // The signal mask for waits between requests: SIGTERM let through.
  const sigset_t& WaitMask() const noexcept { return wait_mask_; }

 private:
  sigset_t wait_mask_;
  sigset_t old_mask_;
  struct sigaction old_action_;
};

}  // namespace kupec
