#include "shop/cart_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "platform/raw_io.h"

namespace kupec {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCartDirectory = "Hosts/";
constexpr std::string_view kLineEnd = "\r\n";
// Side files: a rewrite's new cart, and a cart that an add is about to
// create, are written under names of their own beside the carts. The names
// start with a backslash, and a Host value with a backslash is refused, so no
// request can ever address one as a cart; they are short, so any cart name
// that fits the file system has room for its side files; and they carry the
// process number, so simultaneous requests never share one.
constexpr std::string_view kRewriteSideFile = "\\new.";
constexpr std::string_view kNewCartSideFile = "\\add.";
constexpr mode_t kCartFileMode = 0644;

// Past the file size limit the kernel sends SIGXFSZ, whose default ends the
// process before a short write could be taken back. Ignored, the write falls
// short with EFBIG instead and is handled as a full disk is.
void IgnoreFileSizeSignal() noexcept {
  ::signal(SIGXFSZ, SIG_IGN);
}

int64_t FileSize(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) throw EReadError("Stream read error");
  return static_cast<int64_t>(info.st_size);
}

// The whole file in one pass of reads sized by its length.
std::string ReadWholeFile(int fd) {
  std::string bytes(static_cast<size_t>(FileSize(fd)), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError("Stream read error");
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

void SplitCartLines(std::string_view bytes, TStringList& lines) {
  // Sized by the line feeds (each line of a CR LF file has one), so the list
  // is filled without growing; only a hint for other line ends.
  std::vector<std::string>& items = lines.Items();
  items.reserve(items.size() + static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) +
                1);
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  const char* next_lf = nullptr;  // the first line feed at or after p, or end
  while (p < end) {
    // Found once per line feed, so each byte is searched once: a file
    // without line feeds is no quadratic walk.
    if (next_lf == nullptr || next_lf < p) {
      next_lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (next_lf == nullptr) next_lf = end;
    }
    // A carriage return before it ends the line first.
    const char* cr =
        static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(next_lf - p)));
    const char* line_end = cr != nullptr ? cr : next_lf;
    items.emplace_back(p, line_end);
    if (line_end == end) return;  // text after the last line end
    p = line_end + 1;
    if (line_end == cr && p < end && *p == '\n') ++p;
  }
}

std::string JoinCartLines(std::span<const std::string> lines) {
  size_t size = 0;
  for (const std::string& line : lines) size += line.size() + kLineEnd.size();
  std::string bytes;
  bytes.reserve(size);
  for (const std::string& line : lines) bytes.append(line).append(kLineEnd);
  return bytes;
}

// The side file of the given kind in the cart's directory.
std::string SideFileName(std::string_view cart_path, std::string_view kind) {
  const size_t slash = cart_path.rfind('/');
  std::string name(cart_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  name.append(kind);
  AppendDecimal(name, ::getpid());
  return name;
}

bool TimeIsUp(Clock::time_point deadline) {
  return Clock::now() >= deadline;
}

// Opens the cart at path with the flags and takes the lock, opening again
// whenever the file it waited for was renamed over by a rewrite or deleted
// meanwhile. False when no file is at the path; raises EFOpenError when it
// is no regular file, cannot be opened or stays locked past the deadline.
bool LockFileAtPath(const std::string& path, int flags, CartLockKind kind,
                    Clock::time_point deadline, TFileHandle& file) {
  for (;;) {
    file = TFileHandle(::open(path.c_str(), flags | O_CLOEXEC));
    if (!file.IsOpen()) {
      if (errno == ENOENT) return false;
      // Only an open for writing meets a directory this way: no cart file
      // is there, and none can be made.
      if (errno == EISDIR) throw CannotCreateError(path);
      throw CannotOpenError(path);
    }
    if (!IsRegularFile(file.Get())) throw CannotOpenError(path);
    if (!LockCartFile(file.Get(), kind, deadline)) throw CannotOpenError(path);
    if (IsFileAtPath(file.Get(), path)) return true;
    if (TimeIsUp(deadline)) throw CannotOpenError(path);
  }
}

void WriteAtEnd(int fd, const std::string& bytes) {
  const int64_t end = FileSize(fd);
  IgnoreFileSizeSignal();
  ssize_t written;
  do {
    written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(end));
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(bytes.size())) {
    if (written > 0 && ::ftruncate(fd, static_cast<off_t>(end)) != 0) {
      throw EWriteError("Stream write error; the cart keeps part of an entry");
    }
    throw StreamWriteError();
  }
}

}  // namespace

std::string CartFileName(std::string_view host) {
  if (host == "." || host == ".." ||
      host.find_first_of(std::string_view("/\\\0", 3)) != host.npos) {
    throw EInvalidCartName(QuotedMessage("The Host value '", host, "' cannot name a cart file"));
  }
  std::string path;
  path.reserve(kCartDirectory.size() + host.size());
  path.append(kCartDirectory).append(host);
  return path;
}

std::string VisitorCartFileName(std::string_view id) {
  std::string path;
  path.reserve(kCartDirectory.size() + kVisitorCartPrefix.size() + id.size());
  path.append(kCartDirectory).append(kVisitorCartPrefix).append(id);
  return path;
}

bool CartExists(std::string_view path) {
  const std::string name(path);
  struct stat info;
  return ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<TStringList> LoadCartIfPresent(std::string_view path_text) {
  const std::string path(path_text);
  TFileHandle file;
  if (!LockFileAtPath(path, O_RDONLY, CartLockKind::kShared, Clock::now() + kCartLockWait, file)) {
    return std::nullopt;
  }
  TStringList lines;
  SplitCartLines(ReadWholeFile(file.Get()), lines);
  return lines;
}

TStringList LoadCart(std::string_view path) {
  std::optional<TStringList> lines = LoadCartIfPresent(path);
  if (!lines) throw CannotOpenError(path);
  return std::move(*lines);
}

int32_t CartRowCount(const TStringList& lines) {
  return (lines.Count() - 1) / 3 + 1;
}

TStringList TLockedCart::ReadLines() const {
  TStringList lines;
  SplitCartLines(ReadWholeFile(file_.Get()), lines);
  return lines;
}

TLockedCart::TLockedCart(TLockedCart&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      created_(other.created_),
      locked_size_(other.locked_size_),
      side_path_(std::exchange(other.side_path_, std::string())) {}

TLockedCart& TLockedCart::operator=(TLockedCart&& other) noexcept {
  if (this != &other) {
    DiscardSideFile();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    created_ = other.created_;
    locked_size_ = other.locked_size_;
    side_path_ = std::exchange(other.side_path_, std::string());
  }
  return *this;
}

TLockedCart::~TLockedCart() {
  DiscardSideFile();
}

void TLockedCart::DiscardSideFile() noexcept {
  if (side_path_.empty()) return;
  ::unlink(side_path_.c_str());
  side_path_.clear();
}

bool TLockedCart::Publish() {
  // link() never replaces a file: the cart appears with its entry complete,
  // or a cart that another request created meanwhile stays untouched.
  const bool placed = ::link(side_path_.c_str(), path_.c_str()) == 0;
  const int error = errno;
  DiscardSideFile();
  if (placed) return true;
  created_ = false;  // whatever stands at the path is not this request's
  if (error != EEXIST) throw CannotCreateError(path_);
  return false;
}

void TLockedCart::AppendLines(std::span<const std::string> lines) {
  const std::string bytes = JoinCartLines(lines);
  WriteAtEnd(file_.Get(), bytes);
  if (side_path_.empty() || Publish()) return;
  // Another request created the cart first: the entry goes to its end.
  TFileHandle existing;
  if (!LockFileAtPath(path_, O_RDWR, CartLockKind::kExclusive, Clock::now() + kCartLockWait,
                      existing)) {
    throw CannotCreateError(path_);
  }
  file_ = std::move(existing);
  locked_size_ = FileSize(file_.Get());
  WriteAtEnd(file_.Get(), bytes);
}

void TLockedCart::Restore() {
  if (!side_path_.empty()) {
    DiscardSideFile();  // never in place: nothing to put back
    return;
  }
  if (FileSize(file_.Get()) != locked_size_ &&
      ::ftruncate(file_.Get(), static_cast<off_t>(locked_size_)) != 0) {
    throw EWriteError("Stream write error; the cart keeps the new entry");
  }
  // A cart this request brought into being goes again. Holders waiting on
  // it notice that it left the path and start over.
  if (created_ && ::unlink(path_.c_str()) != 0) {
    throw EInOutError(QuotedMessage("The cart file ", path_, " cannot be removed"));
  }
}

TLockedCart OpenCartForAppend(std::string_view path_text) {
  const std::string path(path_text);
  TFileHandle file;
  if (LockFileAtPath(path, O_RDWR, CartLockKind::kExclusive, Clock::now() + kCartLockWait, file)) {
    const int64_t size = FileSize(file.Get());
    return TLockedCart(path, std::move(file), false, size);
  }
  // No cart yet: prepare it in a side file of this process's own, locked
  // before it can appear under the cart's name.
  std::string side_path = SideFileName(path, kNewCartSideFile);
  ::unlink(side_path.c_str());  // a leftover of a killed process may be a link to a cart
  TFileHandle side(::open(side_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kCartFileMode));
  if (!side.IsOpen()) throw CannotCreateError(path);
  TLockedCart cart(path, std::move(side), true, 0, std::move(side_path));
  if (!LockCartFile(cart.file_.Get(), CartLockKind::kExclusive, Clock::now())) {
    throw CannotCreateError(path);
  }
  return cart;
}

TLockedCart OpenCartForUpdate(std::string_view path_text) {
  const std::string path(path_text);
  TFileHandle file;
  if (!LockFileAtPath(path, O_RDONLY, CartLockKind::kExclusive, Clock::now() + kCartLockWait,
                      file)) {
    throw CannotOpenError(path);
  }
  const int64_t size = FileSize(file.Get());
  return TLockedCart(path, std::move(file), false, size);
}

void SaveCart(TLockedCart& cart, std::span<const std::string> lines) {
  const std::string bytes = JoinCartLines(lines);
  const std::string side_path = SideFileName(cart.path_, kRewriteSideFile);
  IgnoreFileSizeSignal();
  // A side file left by a killed request of the same process number is
  // simply emptied and reused.
  TFileHandle side(
      ::open(side_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCartFileMode));
  if (!side.IsOpen()) throw CannotCreateError(cart.path_);
  const long written = WriteFully(side.Get(), bytes.data(), bytes.size());
  const bool closed = side.Close();
  if (written != static_cast<long>(bytes.size()) || !closed) {
    ::unlink(side_path.c_str());
    throw StreamWriteError();
  }
  if (::rename(side_path.c_str(), cart.path_.c_str()) != 0) {
    ::unlink(side_path.c_str());
    throw CannotCreateError(cart.path_);
  }
}

bool RemoveCartUnchangedSince(std::string_view path_text, int64_t cutoff) {
  const std::string path(path_text);
  TFileHandle file;
  if (!LockFileAtPath(path, O_RDONLY, CartLockKind::kExclusive, Clock::now() + kCartLockWait,
                      file)) {
    return false;
  }
  // Read under the lock: an add that held it a moment ago has touched it.
  struct stat info;
  if (::fstat(file.Get(), &info) != 0 || static_cast<int64_t>(info.st_mtime) >= cutoff) {
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    throw EInOutError(QuotedMessage("The cart file ", path, " cannot be removed"));
  }
  return true;
}

bool DeleteCart(TLockedCart& cart) {
  return ::unlink(cart.path_.c_str()) == 0;
}

}  // namespace kupec
