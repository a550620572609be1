/*
 * Implements the stream interface over a string in memory and over a file descriptor. The memory
 * stream keeps its own position, which may lie past the end; the file stream relies on the
 * kernel's file offset, so reads, writes and seeks on the descriptor share it. Failed transfers
 * count as 0 bytes.
 */
#include "platform/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/raw_io.h"

namespace kupec {

long TStringStream::Read(char* buffer, long count) {
  if (count <= 0 || position_ >= Size()) return 0;
  long n = static_cast<long>(std::min<int64_t>(count, Size() - position_));
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

long TStringStream::Write(const char* buffer, long count) {
  if (count <= 0) return 0;
  size_t at = static_cast<size_t>(position_);
  // Writing past the end fills the gap with zero bytes: at position 5 in a 2-byte string, three
  // are added first.
  if (at > data_.size()) data_.resize(at);
  // Overwrites what is there and grows for the rest: "XYZ" at position 4 of "abcdef" replaces 2
  // bytes and gives "abcdXYZ".
  data_.replace(at, std::min(data_.size() - at, static_cast<size_t>(count)), buffer,
                static_cast<size_t>(count));
  position_ += count;
  return count;
}

TFileStream::TFileStream(std::string_view file_name, TFileMode mode) {
  std::string path(file_name);
  switch (mode) {
    case TFileMode::fmOpenRead:
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      break;
    case TFileMode::fmOpenWrite:
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      break;
    case TFileMode::fmOpenReadWrite:
      fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      break;
    case TFileMode::fmCreate:
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // Checked here because creating raises a different exception from opening; the shared test
      // below serves the other modes.
      if (fd_ < 0) throw CannotCreateError(file_name);
      return;
  }
  if (fd_ < 0) throw CannotOpenError(file_name);
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

long TFileStream::Read(char* buffer, long count) {
  if (count <= 0) return 0;
  long n = ReadFully(fd_, buffer, static_cast<size_t>(count));
  return n < 0 ? 0 : n;
}

long TFileStream::Write(const char* buffer, long count) {
  if (count <= 0) return 0;
  long n = WriteFully(fd_, buffer, static_cast<size_t>(count));
  return n < 0 ? 0 : n;
}

int64_t TFileStream::Size() const {
  struct stat info;
  return ::fstat(fd_, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

int64_t TFileStream::Position() const {
  // Fails on what cannot seek, such as a pipe, and 0 is reported then.
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<int64_t>(at);
}

void TFileStream::SetPosition(int64_t position) {
  ::lseek(fd_, static_cast<off_t>(position), SEEK_SET);
}

bool FileExists(std::string_view file_name) {
  std::string path(file_name);
  struct stat info;
  // stat follows symbolic links, so a link to a directory or to nothing gives false.
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace kupec
