#include "platform/stop_signal.h"

namespace kupec {
namespace {

volatile sig_atomic_t stop_requested = 0;

void NoteStop(int) {
  stop_requested = 1;
}

}  // namespace

TStopSignal::TStopSignal() noexcept {
  stop_requested = 0;
  struct sigaction action {};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a wait ends when the signal comes
  ::sigaction(SIGTERM, &action, &old_action_);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, &old_mask_);
  wait_mask_ = old_mask_;
  sigdelset(&wait_mask_, SIGTERM);
}

TStopSignal::~TStopSignal() {
  // A stop sent while the last request was served is still pending: taken
  // here, so that restoring the disposition found does not end the process.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  const timespec no_wait{0, 0};
  while (::sigtimedwait(&stop, nullptr, &no_wait) == SIGTERM) {
  }
  ::sigaction(SIGTERM, &old_action_, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

bool TStopSignal::Requested() const noexcept {
  if (stop_requested != 0) return true;
  // Sent while a request was served: still blocked, so only pending.
  sigset_t pending;
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

}  // namespace kupec
