#include "store/cart_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "platform/exceptions.h"
#include "store/cart_side_file.h"
#include "store/store_system_calls.h"

namespace kupec {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLineEnd = "\r\n";

// Past the file size limit the kernel sends SIGXFSZ, whose default ends the
// process before a short write could be taken back. Ignored, the write falls
// short with EFBIG instead and is handled as a full disk is.
// Once per process: a worker writes request after request.
void IgnoreFileSizeSignal() noexcept {
  static const bool ignored = StoreSystemCalls().signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
  (void)ignored;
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

int64_t FileSize(int fd) {
  struct stat info;
  if (StoreSystemCalls().fstat(fd, &info) != 0) throw EReadError("Stream read error");
  return static_cast<int64_t>(info.st_size);
}

// The whole file, of the size its status gave once it was locked (no writer
// changes it while the lock is held), in one pass of reads. False with errno
// set when a read fails.
bool ReadWholeFile(int fd, int64_t size, std::string& bytes) {
  bytes.assign(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = StoreSystemCalls().pread(fd, bytes.data() + done, bytes.size() - done,
                                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return true;
}

// True when lines appended after the bytes start lines of their own: the
// bytes are empty or end with a line end.
bool EndsWithLineEnd(std::string_view bytes) {
  return bytes.empty() || bytes.back() == '\n' || bytes.back() == '\r';
}

// All of the bytes, written on after short writes and interruptions. The
// bytes written, or -1 when nothing could be written.
long WriteFully(int fd, const std::string& bytes) noexcept {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = StoreSystemCalls().write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done == 0 ? -1 : static_cast<long>(done);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

bool TimeIsUp(Clock::time_point deadline) {
  return Clock::now() >= deadline;
}

// Errors of an open for writing that mean no cart file is there and none can
// be made under the name: a directory, a symbolic link (refused, never
// followed), a name too long, a carts' directory that is no directory.
bool CannotBeCreated(int error) {
  return error == EISDIR || error == ELOOP || error == ENAMETOOLONG || error == ENOTDIR;
}

// True when the cart's file, of which first is a status, has a name other
// than the cart's own and its side file names: a hard link planted in the
// directory, which makes some other file readable and writable as a cart.
// The link count is taken again (by restat) after the side file names are
// looked at: a first add that puts its cart in place by link and unlink
// only ever takes a side file name away meanwhile, so its cart is never
// taken for a planted link.
template <typename Restat>
bool HasForeignName(const TCartDirectory& directory, const struct stat& first, Restat restat) {
  if (first.st_nlink <= 1) return false;
  const nlink_t side_names = SideFileNamesOf(directory, first);
  struct stat now;
  // A file that cannot be looked at again is refused rather than served.
  if (!restat(now) || now.st_dev != first.st_dev || now.st_ino != first.st_ino) return true;
  return now.st_nlink > 1 + side_names;
}

// What a look-up does with something at a cart's name that is no cart: a
// directory, a symbolic link, a pipe, a second name of another file.
enum class NoCartAtName {
  kRefused,  // an error, as any other failure to open the cart
  kNone,     // no cart at all, as CartExists sees it
};

// Whether what an open that failed with error met is no cart as CartExists
// sees it: nothing at the name (while the directory answers), a Hosts that
// is no directory, or something at the name that is no regular file.
bool OpenMetNoCart(const TCartDirectory& directory, int error) {
  if (error == ENOENT) return directory.ConfirmsAbsence();
  if (error == ENOTDIR || error == EISDIR || error == ELOOP) return true;
  struct stat info;
  if (!directory.Stat(directory.CartName(), info)) {
    if (errno == ENOENT) return directory.ConfirmsAbsence();
    return errno == ENOTDIR;
  }
  return !S_ISREG(info.st_mode);
}

// Raises the error for a file at the cart's name that is no cart: no
// regular file, or one with a name outside the cart (see HasForeignName).
// False when it is a cart; true when it is none and no_cart says so.
bool IsNoCart(const TCartDirectory& directory, int fd, const struct stat& info, int flags,
              NoCartAtName no_cart) {
  const bool refused =
      !S_ISREG(info.st_mode) || HasForeignName(directory, info, [&](struct stat& now) {
        return StoreSystemCalls().fstat(fd, &now) == 0;
      });
  if (!refused) return false;
  if (no_cart == NoCartAtName::kNone) return true;
  if (S_ISREG(info.st_mode) && (flags & O_ACCMODE) != O_RDONLY) {
    throw CannotCreateError(directory.Cart().Path());
  }
  throw CannotOpenError(directory.Cart().Path());
}

// Opens the directory's cart with the flags and takes the lock, opening again
// whenever the file it waited for was renamed over by a rewrite or deleted
// meanwhile, or a network file system calls the handle stale (the file was
// replaced through another machine). held gets the file's status as it is
// under the lock. False when no file is at the name (with kNone, nothing
// that CartExists takes for a cart either); raises EFOpenError when it is
// no regular file, has a name outside the cart (see HasForeignName), cannot
// be opened or stays locked past the deadline (EFCreateError for an open
// for writing where no cart can be: a symbolic link or a second name of
// another file at the cart's name).
bool LockFileAtName(const TCartDirectory& directory, int flags, CartLockKind kind,
                    Clock::time_point deadline, TStoreFile& file, struct stat& held,
                    NoCartAtName no_cart = NoCartAtName::kRefused) {
  for (;;) {
    file = TStoreFile(directory.Open(directory.CartName(), flags));
    if (!file.IsOpen()) {
      const int error = errno;
      if (error == ENOENT && no_cart == NoCartAtName::kRefused) return false;
      if (error == ESTALE && !TimeIsUp(deadline)) continue;
      if (no_cart == NoCartAtName::kNone && OpenMetNoCart(directory, error)) return false;
      if (error == ENOENT) throw CannotOpenError(directory.Cart().Path());
      if ((flags & O_ACCMODE) != O_RDONLY && CannotBeCreated(error)) {
        throw CannotCreateError(directory.Cart().Path());
      }
      throw CannotOpenError(directory.Cart().Path());
    }
    // The lock is nearly always free: taken at once, the file is looked at
    // once, after it. One that must be waited for is looked at first, so a
    // planted link never waits on another program's lock of that file.
    if (!TryLockCartFile(file.Get(), kind)) {
      if (errno != EWOULDBLOCK) {
        if (errno == ESTALE && !TimeIsUp(deadline)) continue;
        throw CannotOpenError(directory.Cart().Path());
      }
      struct stat before;
      if (StoreSystemCalls().fstat(file.Get(), &before) != 0) {
        throw CannotOpenError(directory.Cart().Path());
      }
      if (IsNoCart(directory, file.Get(), before, flags, no_cart)) return false;
      if (!LockCartFile(file.Get(), kind, deadline)) {
        if (errno == ESTALE && !TimeIsUp(deadline)) continue;
        throw CannotOpenError(directory.Cart().Path());
      }
    }
    // The name first: its look-up brings the file's attributes fresh from
    // the storage, so the status taken after it is fresh too even where a
    // network client caches attributes for a while.
    struct stat named;
    const bool has_name = directory.Stat(directory.CartName(), named);
    if (StoreSystemCalls().fstat(file.Get(), &held) != 0) {
      if (errno == ESTALE && !TimeIsUp(deadline)) continue;
      throw CannotOpenError(directory.Cart().Path());
    }
    if (IsNoCart(directory, file.Get(), held, flags, no_cart)) return false;
    if (has_name && IsNamedFile(held, named)) return true;
    if (TimeIsUp(deadline)) throw CannotOpenError(directory.Cart().Path());
  }
}

// Writes the bytes at end, the file's size while its writer holds the lock.
void WriteAtEnd(int fd, int64_t end, const std::string& bytes) {
  IgnoreFileSizeSignal();
  ssize_t written;
  do {
    written = StoreSystemCalls().pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(end));
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(bytes.size())) {
    if (written > 0 && StoreSystemCalls().ftruncate(fd, static_cast<off_t>(end)) != 0) {
      throw EWriteError("Stream write error; the cart keeps part of an entry");
    }
    throw StreamWriteError();
  }
}

}  // namespace

bool CartExists(const TCartDirectory& directory) {
  struct stat info;
  if (!directory.Stat(directory.CartName(), info)) {
    // Only a cart that is not there is no cart: no such name (while the
    // directory itself answers, see ConfirmsAbsence), a Hosts that is no
    // directory, the empty name (the directory itself). A directory that
    // cannot be looked into (a network volume out of reach, a permission)
    // says nothing about the cart, and must not pass for an empty one.
    if (errno == ENOTDIR || errno == EISDIR) return false;
    if (errno == ENOENT && directory.ConfirmsAbsence()) return false;
    throw CannotOpenError(directory.Cart().Path());
  }
  if (!S_ISREG(info.st_mode)) return false;
  return !HasForeignName(
      directory, info, [&](struct stat& now) { return directory.Stat(directory.CartName(), now); });
}

bool CartExists(const TCartName& cart) {
  return CartExists(TCartDirectory(cart));
}

namespace {

std::optional<TStringList> LoadCartAtName(const TCartName& cart, NoCartAtName no_cart) {
  const TCartDirectory directory(cart);
  const Clock::time_point deadline = Clock::now() + kCartLockWait;
  for (;;) {
    TStoreFile file;
    struct stat held;
    if (!LockFileAtName(directory, O_RDONLY, CartLockKind::kShared, deadline, file, held,
                        no_cart)) {
      if (no_cart == NoCartAtName::kRefused && !directory.ConfirmsAbsence()) {
        throw CannotOpenError(cart.Path());
      }
      return std::nullopt;
    }
    std::string bytes;
    if (ReadWholeFile(file.Get(), held.st_size, bytes)) {
      TStringList lines;
      SplitCartLines(bytes, lines);
      return lines;
    }
    // Replaced through another machine between the lock and the read.
    if (errno != ESTALE || TimeIsUp(deadline)) throw EReadError("Stream read error");
  }
}

}  // namespace

std::optional<TStringList> LoadCartIfPresent(const TCartName& cart) {
  return LoadCartAtName(cart, NoCartAtName::kRefused);
}

std::optional<TStringList> LoadCartIfExists(const TCartName& cart) {
  return LoadCartAtName(cart, NoCartAtName::kNone);
}

TStringList LoadCart(const TCartName& cart) {
  std::optional<TStringList> lines = LoadCartIfPresent(cart);
  if (!lines) throw CannotOpenError(cart.Path());
  return std::move(*lines);
}

int32_t CartRowCount(const TStringList& lines) {
  return (lines.Count() - 1) / 3 + 1;
}

TStringList TLockedCart::ReadLines() {
  std::string bytes;
  if (!ReadWholeFile(file_.Get(), size_, bytes)) throw EReadError("Stream read error");
  TStringList lines;
  SplitCartLines(bytes, lines);
  read_size_ = size_;
  read_ends_line_ = EndsWithLineEnd(bytes);
  return lines;
}

TLockedCart::TLockedCart(TLockedCart&& other) noexcept
    : directory_(std::move(other.directory_)),
      file_(std::move(other.file_)),
      created_(other.created_),
      locked_size_(other.locked_size_),
      size_(other.size_),
      read_size_(other.read_size_),
      read_ends_line_(other.read_ends_line_),
      side_name_(std::exchange(other.side_name_, std::string())) {}

TLockedCart& TLockedCart::operator=(TLockedCart&& other) noexcept {
  if (this != &other) {
    DiscardSideFile();
    directory_ = std::move(other.directory_);
    file_ = std::move(other.file_);
    created_ = other.created_;
    locked_size_ = other.locked_size_;
    size_ = other.size_;
    read_size_ = other.read_size_;
    read_ends_line_ = other.read_ends_line_;
    side_name_ = std::exchange(other.side_name_, std::string());
  }
  return *this;
}

TLockedCart::~TLockedCart() {
  DiscardSideFile();
}

void TLockedCart::DiscardSideFile() noexcept {
  if (side_name_.empty()) return;
  // Removed while still locked, so no other request takes it meanwhile.
  directory_.Remove(side_name_);
  side_name_.clear();
}

bool TLockedCart::Publish() {
  // The rename never replaces a file: the cart appears with its entry
  // complete, or a cart that another request created meanwhile stays
  // untouched. The file stays locked, now under the cart's name.
  const bool placed = directory_.RenameWithoutReplacing(side_name_, directory_.CartName());
  const int error = errno;
  if (placed) {
    side_name_.clear();
    return true;
  }
  DiscardSideFile();
  created_ = false;  // whatever stands at the name is not this request's
  if (error != EEXIST) throw CannotCreateError(directory_.Cart().Path());
  return false;
}

void TLockedCart::AppendLines(std::span<const std::string> lines, TStringList* listing) {
  const std::string bytes = JoinCartLines(lines);
  // The listing is the cart's own while the file holds exactly what was
  // read and the new lines start lines of their own.
  bool listing_holds = read_size_ == size_ && read_ends_line_;
  WriteAtEnd(file_.Get(), size_, bytes);
  size_ += static_cast<int64_t>(bytes.size());
  if (!side_name_.empty() && !Publish()) {
    // Another request created the cart first: the entry goes to its end.
    TStoreFile existing;
    struct stat held;
    if (!LockFileAtName(directory_, O_RDWR, CartLockKind::kExclusive, Clock::now() + kCartLockWait,
                        existing, held)) {
      throw CannotCreateError(directory_.Cart().Path());
    }
    file_ = std::move(existing);
    locked_size_ = held.st_size;
    WriteAtEnd(file_.Get(), locked_size_, bytes);
    size_ = locked_size_ + static_cast<int64_t>(bytes.size());
    listing_holds = false;
  }
  if (listing == nullptr) return;
  if (!listing_holds) {
    *listing = ReadLines();
    return;
  }
  for (const std::string& line : lines) listing->Add(line);
}

void TLockedCart::Restore() {
  if (!side_name_.empty()) {
    DiscardSideFile();  // never in place: nothing to put back
    return;
  }
  if (FileSize(file_.Get()) != locked_size_ &&
      StoreSystemCalls().ftruncate(file_.Get(), static_cast<off_t>(locked_size_)) != 0) {
    throw EWriteError("Stream write error; the cart keeps the new entry");
  }
  // A cart this request brought into being goes again. Holders waiting on
  // it notice that it left the name and start over.
  if (created_ && !directory_.Remove(directory_.CartName())) {
    throw EInOutError(
        QuotedMessage("The cart file ", directory_.Cart().Path(), " cannot be removed"));
  }
}

TLockedCart OpenCartForAppend(const TCartName& cart) {
  TCartDirectory directory(cart);
  const Clock::time_point deadline = Clock::now() + kCartLockWait;
  for (;;) {
    TStoreFile file;
    struct stat info;
    if (LockFileAtName(directory, O_RDWR, CartLockKind::kExclusive, deadline, file, info)) {
      // A cart has one name, unless a first add was killed between the two
      // steps of putting it in place where the file system cannot rename
      // without replacing: its side file is then a second name to take away.
      if (info.st_nlink > 1) RemoveLeftoverSideFiles(directory, SideFileKind::kNewCart);
      return TLockedCart(std::move(directory), std::move(file), false, info.st_size);
    }
    // No cart yet: prepare it in the cart's side file, locked before it
    // can appear under the cart's name.
    std::string side_name;
    TStoreFile side = CreateSideFile(directory, SideFileKind::kNewCart, deadline, side_name);
    if (!side.IsOpen()) throw CannotCreateError(cart.Path());
    // The request that held the side file before may have made the cart.
    if (!directory.Stat(directory.CartName(), info)) {
      return TLockedCart(std::move(directory), std::move(side), true, 0, std::move(side_name));
    }
    directory.Remove(side_name);
    if (TimeIsUp(deadline)) throw CannotCreateError(cart.Path());
  }
}

TLockedCart OpenCartForUpdate(const TCartName& cart) {
  TCartDirectory directory(cart);
  TStoreFile file;
  struct stat held;
  if (!LockFileAtName(directory, O_RDONLY, CartLockKind::kExclusive, Clock::now() + kCartLockWait,
                      file, held)) {
    throw CannotOpenError(cart.Path());
  }
  return TLockedCart(std::move(directory), std::move(file), false, held.st_size);
}

void SaveCart(TLockedCart& cart, std::span<const std::string> lines) {
  const std::string bytes = JoinCartLines(lines);
  const TCartDirectory& directory = cart.directory_;
  IgnoreFileSizeSignal();
  std::string side_name;
  TStoreFile side =
      CreateSideFile(directory, SideFileKind::kRewrite, Clock::now() + kCartLockWait, side_name);
  if (!side.IsOpen()) throw CannotCreateError(cart.Cart().Path());
  const long written = WriteFully(side.Get(), bytes);
  if (written != static_cast<long>(bytes.size())) {
    directory.Remove(side_name);
    throw StreamWriteError();
  }
  if (!directory.Rename(side_name, directory.CartName())) {
    directory.Remove(side_name);
    throw CannotCreateError(cart.Cart().Path());
  }
  // Closed, not unlocked, and only now: the new cart stays locked until its
  // bytes are out, which a network file system may do only on closing.
  if (!side.Close()) throw StreamWriteError();
}

bool RemoveCartUnchangedSince(const TCartName& cart, int64_t cutoff) {
  return RemoveCartUnchangedSince(TCartDirectory(cart), cutoff);
}

bool RemoveCartUnchangedSince(const TCartDirectory& directory, int64_t cutoff) {
  TStoreFile file;
  // Taken under the lock: an add that held it a moment ago has touched it.
  struct stat info;
  if (!LockFileAtName(directory, O_RDONLY, CartLockKind::kExclusive, Clock::now() + kCartLockWait,
                      file, info)) {
    return false;
  }
  if (static_cast<int64_t>(info.st_mtime) >= cutoff) return false;
  RemoveLeftoverSideFiles(directory, SideFileKind::kRewrite);
  RemoveLeftoverSideFiles(directory, SideFileKind::kNewCart);
  if (!directory.Remove(directory.CartName())) {
    throw EInOutError(
        QuotedMessage("The cart file ", directory.Cart().Path(), " cannot be removed"));
  }
  return true;
}

bool DeleteCart(TLockedCart& cart) {
  // First, while the cart is still there to tell its second names by.
  RemoveLeftoverSideFiles(cart.directory_, SideFileKind::kRewrite);
  RemoveLeftoverSideFiles(cart.directory_, SideFileKind::kNewCart);
  return cart.directory_.Remove(cart.directory_.CartName());
}

}  // namespace kupec
