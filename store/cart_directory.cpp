#include "store/cart_directory.h"

#include <fcntl.h>
#include <linux/openat2.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace kupec {
namespace {

constexpr int kAddedFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// openat2 refuses a symbolic link anywhere on the way and any way out of the
// directory in the kernel itself. Kernels before 5.6 lack it; there the names
// (which hold no "/" and are never "." or "..") with O_NOFOLLOW come to the
// same.
bool kernel_has_openat2 = true;

int OpenBeneath(int directory, const std::string& name, int flags, mode_t mode) noexcept {
  if (kernel_has_openat2) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd;
    do {
      fd = StoreSystemCalls().openat2(directory, name.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOSYS) return fd;
    kernel_has_openat2 = false;
  }
  int fd;
  do {
    fd = StoreSystemCalls().openat(directory, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct KeptDirectory {
  std::string path;
  int descriptor = -1;
};

KeptDirectory& Kept() noexcept {
  static KeptDirectory kept;
  return kept;
}

}  // namespace

void KeepCartDirectoryOpen(std::string_view path, int directory) noexcept {
  Kept() = KeptDirectory{std::string(path), directory};
}

TCartDirectory::TCartDirectory(TCartName cart) : cart_(std::move(cart)) {
  const std::string& directory = cart_.Directory();
  const KeptDirectory& kept = Kept();
  if (kept.descriptor >= 0 && kept.path == directory) {
    directory_ = kept.descriptor;
    return;
  }
  owned_ = TStoreFile(StoreSystemCalls().open(directory.empty() ? "/" : directory.c_str(),
                                              O_PATH | O_DIRECTORY | O_CLOEXEC));
  directory_ = owned_.Get();
  if (!owned_.IsOpen()) open_error_ = errno;
}

TCartDirectory::TCartDirectory(int directory, TCartName cart)
    : owned_(StoreSystemCalls().duplicate(directory)), cart_(std::move(cart)) {
  directory_ = owned_.Get();
  if (!owned_.IsOpen()) open_error_ = errno;
}

int TCartDirectory::Open(std::string_view name, int flags, mode_t mode) const noexcept {
  if (directory_ < 0) {
    errno = open_error_;
    return -1;
  }
  if (name.empty()) {
    errno = EISDIR;  // names the directory itself, which is no cart
    return -1;
  }
  return OpenBeneath(directory_, std::string(name), flags | kAddedFlags, mode);
}

bool TCartDirectory::Stat(std::string_view name, struct stat& info) const noexcept {
  if (directory_ < 0) {
    errno = open_error_;
    return false;
  }
  if (name.empty()) {
    errno = EISDIR;
    return false;
  }
  return StoreSystemCalls().fstatat(directory_, std::string(name).c_str(), &info,
                                    AT_SYMLINK_NOFOLLOW) == 0;
}

bool TCartDirectory::ConfirmsAbsence() const noexcept {
  if (directory_ < 0) return open_error_ == ENOENT || open_error_ == ENOTDIR;
  struct stat info;
  return StoreSystemCalls().fstat(directory_, &info) == 0;
}

bool TCartDirectory::Remove(std::string_view name) const noexcept {
  if (directory_ < 0) {
    errno = open_error_;
    return false;
  }
  return StoreSystemCalls().unlinkat(directory_, std::string(name).c_str(), 0) == 0;
}

bool TCartDirectory::Rename(std::string_view from, std::string_view to) const noexcept {
  if (directory_ < 0) {
    errno = open_error_;
    return false;
  }
  return StoreSystemCalls().renameat(directory_, std::string(from).c_str(), directory_,
                                     std::string(to).c_str()) == 0;
}

bool TCartDirectory::RenameWithoutReplacing(std::string_view from,
                                            std::string_view to) const noexcept {
  if (directory_ < 0) {
    errno = open_error_;
    return false;
  }
  const std::string old_name(from);
  const std::string new_name(to);
  if (StoreSystemCalls().renameat2(directory_, old_name.c_str(), directory_, new_name.c_str(),
                                   RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag (some network and FUSE file systems):
  // link() never replaces either, and the side name goes right after. A
  // process killed between the two leaves the side name as a second name of
  // the cart, which the cart's next add or removal takes away.
  if (StoreSystemCalls().linkat(directory_, old_name.c_str(), directory_, new_name.c_str(), 0) !=
      0) {
    return false;
  }
  StoreSystemCalls().unlinkat(directory_, old_name.c_str(), 0);
  return true;
}

bool IsFileAtName(int fd, const TCartDirectory& directory, std::string_view name) noexcept {
  struct stat held;
  struct stat named;
  return StoreSystemCalls().fstat(fd, &held) == 0 && directory.Stat(name, named) &&
         IsNamedFile(held, named);
}

bool IsNamedFile(const struct stat& held, const struct stat& named) noexcept {
  // A file renamed over or removed has no links left. On a shared file
  // system with an entry cache, the name may still answer with the old
  // file for a while; its link count does not lie.
  return held.st_nlink > 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace kupec
