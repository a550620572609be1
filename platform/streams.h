// Byte streams: the response's content stream and the files of the WinCGI
// transport. Reads and writes report counts; opening failures raise
// EFOpenError or EFCreateError with the file's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kupec {

class TStream {
 public:
  virtual ~TStream() = default;
  // Bytes actually transferred; 0 at the end or on failure.
  virtual long Read(char* buffer, long count) = 0;
  virtual long Write(const char* buffer, long count) = 0;
  virtual int64_t Size() const = 0;
  virtual int64_t Position() const = 0;
  virtual void SetPosition(int64_t position) = 0;
};

// A stream over bytes held in memory.
class TStringStream : public TStream {
 public:
  explicit TStringStream(std::string data = {}) : data_(std::move(data)) {}
  long Read(char* buffer, long count) override;
  long Write(const char* buffer, long count) override;
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override { position_ = position < 0 ? 0 : position; }
  const std::string& DataString() const noexcept { return data_; }

 private:
  std::string data_;
  int64_t position_ = 0;
};

enum class TFileMode {
  fmOpenRead,       // existing file, read only
  fmOpenWrite,      // existing file, write only, not truncated, position 0
  fmOpenReadWrite,  // existing file, read and write, not truncated
  fmCreate,         // new or emptied file, read and write
};

class TFileStream : public TStream {
 public:
  TFileStream(std::string_view file_name, TFileMode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  long Read(char* buffer, long count) override;
  long Write(const char* buffer, long count) override;
  int64_t Size() const override;
  int64_t Position() const override;
  void SetPosition(int64_t position) override;
  int Handle() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// True when a regular file (not a directory) exists at the path.
bool FileExists(std::string_view file_name);

}  // namespace kupec
