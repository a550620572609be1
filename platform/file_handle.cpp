/*
 * Moves and closes descriptors; -1 marks a handle that owns nothing, so closing it again does
 * nothing and succeeds.
 */
#include "platform/file_handle.h"

#include <unistd.h>

namespace kupec {

TFileHandle& TFileHandle::operator=(TFileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool TFileHandle::Close() noexcept {
  if (fd_ < 0) return true;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  return closed;
}

}  // namespace kupec
