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
// most. False when the time ran out or the lock cannot be taken at all.
bool LockCartFile(int fd, CartLockKind kind, std::chrono::steady_clock::time_point deadline);

// True when fd still is the file at path. While a request waited for its
// lock, a rewrite may have renamed a new file over the path, or a removal or
// failed add may have deleted it; a lock on that old file protects nothing.
bool IsFileAtPath(int fd, const std::string& path) noexcept;

// True when fd is a regular file (not a directory, pipe or device).
bool IsRegularFile(int fd) noexcept;

}  // namespace kupec
