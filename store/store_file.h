// A descriptor the store opened, owned by one object and closed with it
// through the store's system calls (store_system_calls.h), so that no path
// out of a function leaks it. Closing a file also lets go of the lock this
// process holds on it through that descriptor: the only way the store ever
// lets go of one.
#pragma once

#include "store/store_system_calls.h"

namespace kupec {

class TStoreFile {
 public:
  TStoreFile() = default;
  explicit TStoreFile(int fd) noexcept : fd_(fd) {}
  ~TStoreFile() { Close(); }
  TStoreFile(TStoreFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TStoreFile& operator=(TStoreFile&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  TStoreFile(const TStoreFile&) = delete;
  TStoreFile& operator=(const TStoreFile&) = delete;

  int Get() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // False when the system reported an error on closing (a write that
  // failed late, on a network file system, for instance).
  bool Close() noexcept {
    if (fd_ < 0) return true;
    const bool closed = StoreSystemCalls().close(fd_) == 0;
    fd_ = -1;
    return closed;
  }

 private:
  int fd_ = -1;
};

}  // namespace kupec
