// The directory that holds the carts. Every cart and side file is opened,
// created, linked, renamed and removed relative to a descriptor of it, by a
// plain name that can never lead out of it: a symbolic link at a cart's name
// is refused, never followed, and no open waits on a named pipe. The
// directory itself may be a symbolic link (carts kept on another disk).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "store/cart_names.h"
#include "store/store_file.h"

namespace kupec {

class TCartDirectory {
 public:
  // Opens the cart's directory ("Hosts" of Hosts/shop.test), or takes the
  // one the process keeps open (KeepCartDirectoryOpen) as it is. A
  // directory that cannot be opened makes every operation below fail with
  // the error the opening met.
  explicit TCartDirectory(TCartName cart);
  // The cart in a directory the caller holds open, of which cart names the
  // path only for messages: a copy of the descriptor is kept, and no path
  // is looked up again, whatever has been renamed or linked in the
  // directory's place since it was opened.
  TCartDirectory(int directory, TCartName cart);

  // The cart, as messages name it.
  const TCartName& Cart() const noexcept { return cart_; }
  // The cart's name inside the directory.
  const std::string& CartName() const noexcept { return cart_.File(); }

  // openat with O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added, resolved beneath
  // the directory and through no symbolic link. The descriptor, or -1 with
  // errno set (ELOOP for a symbolic link, EISDIR for the empty name).
  int Open(std::string_view name, int flags, mode_t mode = 0) const noexcept;
  // lstat of the name: a symbolic link is reported as one, not followed.
  bool Stat(std::string_view name, struct stat& info) const noexcept;
  bool Remove(std::string_view name) const noexcept;
  // After a look-up in the directory answered "no such file": whether that
  // answer holds. It does where the directory itself is missing, or where
  // the directory, looked at again, answers; a network volume that lost
  // its storage answers "no such file" for a file it cannot reach, and
  // answers nothing for the directory then.
  bool ConfirmsAbsence() const noexcept;
  // Replaces whatever is at to.
  bool Rename(std::string_view from, std::string_view to) const noexcept;
  // Moves from to to unless a file is at to already (errno EEXIST then).
  bool RenameWithoutReplacing(std::string_view from, std::string_view to) const noexcept;

 private:
  TStoreFile owned_;    // the directory when this object opened it
  int directory_ = -1;  // the descriptor in use: owned_'s or the kept one
  int open_error_ = 0;
  TCartName cart_;
};

// From now on, carts in the directory at path are reached through
// directory, a descriptor of it that stays open for the rest of the
// process, with no look-up of the path each time (on a network volume, a
// round trip to its storage per cart operation). For a process of one
// request confined to that directory (shop/shop_confinement.h), which may
// reach no other.
void KeepCartDirectoryOpen(std::string_view path, int directory) noexcept;

// True when fd still is the file named name in the directory. While a
// request waited for its lock, a rewrite may have renamed a new file over
// the name, or a removal or failed add may have deleted it; a lock on that
// old file protects nothing.
bool IsFileAtName(int fd, const TCartDirectory& directory, std::string_view name) noexcept;
// The same for the status of the file held, taken after the lock, and of
// the file at the name.
bool IsNamedFile(const struct stat& held, const struct stat& named) noexcept;

}  // namespace kupec
