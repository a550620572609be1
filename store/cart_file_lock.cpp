#include "store/cart_file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kupec {

bool LockCartFile(int fd, CartLockKind kind, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  const int operation = (kind == CartLockKind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  // Holders keep a cart for a millisecond or so; start polling fast and back
  // off so a long wait does not spin.
  std::chrono::milliseconds pause = 1ms;
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

}  // namespace kupec
