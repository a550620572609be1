#include "store/cart_file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "store/store_system_calls.h"

namespace kupec {
namespace {

// Sleeps for the time, all of it even when a signal interrupts the sleep.
void Pause(std::chrono::nanoseconds time) noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
  timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((time - seconds).count())};
  while (StoreSystemCalls().nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

bool TryLockCartFile(int fd, CartLockKind kind) {
  const int operation = (kind == CartLockKind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (StoreSystemCalls().flock(fd, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool LockCartFile(int fd, CartLockKind kind, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  const int operation = (kind == CartLockKind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  // Holders keep a cart for a millisecond or so; start polling fast and back
  // off so a long wait does not spin.
  std::chrono::milliseconds pause = 1ms;
  for (;;) {
    if (StoreSystemCalls().flock(fd, operation) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    Pause(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

}  // namespace kupec
