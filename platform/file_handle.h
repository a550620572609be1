// An open file descriptor owned by one object and closed with it, so that no
// path out of a function leaks it. Closing a file also drops the locks this
// process holds on it through that descriptor.
#pragma once

namespace kupec {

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
  // Gives the descriptor up without closing it.
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // False when the system reported an error on closing (a write that
  // failed late, for instance).
  bool Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace kupec
