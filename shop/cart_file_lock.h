// Advisory locks on cart files. The system has no sharing modes on open, so
// every cart operation locks the file it opened with flock: loads share the
// lock, appends and rewrites hold it alone. A conflicting lock is waited for,
// up to kCartLockWait, because every visitor under one host name shares one
// cart and simultaneous requests on it are the normal case.
#pragma once

#include <chrono>
#include <string>

namespace kupec {

constexpr std::chrono::milliseconds kCartLockWait{5000};

// An open file descriptor, closed with the object (which drops its lock).
class TFileHandle {
 public:
  TFileHandle() = default;
  explicit TFileHandle(int fd) noexcept : fd_(fd) {}
  ~TFileHandle() { Close(); }
  TFileHandle(TFileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TFileHandle& operator=(TFileHandle&& other) noexcept;
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  int Get() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }
  // False when the system reported an error on closing (a write that
  // failed late, for instance).
  bool Close() noexcept;

 private:
  int fd_ = -1;
};

enum class CartLockKind { kShared, kExclusive };

// Takes the lock on fd, waiting for a conflicting holder until deadline at
// most. False when the time ran out (errno EWOULDBLOCK) or the lock cannot be
// taken at all (errno as flock left it: ESTALE for a file replaced through
// another machine of a network file system). There is no unlocking: the
// lock goes when the file is closed, after its last write is flushed.
bool LockCartFile(int fd, CartLockKind kind, std::chrono::steady_clock::time_point deadline);

}  // namespace kupec
