#include "store/cart_side_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "platform/hex_text.h"
#include "store/cart_file_lock.h"

namespace kupec {
namespace {

using Clock = std::chrono::steady_clock;

// Names tried per cart and kind before giving up; only names blocked by
// something planted in the directory move a request on to the next one.
constexpr int kSideFileNames = 4;
constexpr mode_t kCartFileMode = 0644;

// FNV-1a: the same on every machine and build, unlike std::hash.
uint64_t NameHash(std::string_view name) noexcept {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

enum class Occupant {
  kNone,     // nothing at the name (any more): it can be created
  kRemoved,  // a leftover, now removed
  kForeign,  // something that is no side file of ours: leave it alone
  kInUse,    // a side file a living request holds
};

bool SameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Looks at what is at the side file name and removes it when it is a
// leftover: a regular file that no request holds and that is either no
// other file's name or a second name of the cart itself (a first add killed
// between its link and its unlink). Waits for a holder until deadline. A
// caller that holds the cart's lock says so: a second name of the cart is
// then a leftover at once, since its creator would hold that same lock.
// changed_before, when given, spares a file changed since (seconds since
// the epoch): a side file made just now is some request's, locked or not.
Occupant ClearSideFileName(const TCartDirectory& directory, std::string_view name,
                           bool holding_cart, Clock::time_point deadline,
                           int64_t changed_before = INT64_MAX) noexcept {
  TStoreFile file(directory.Open(name, O_RDONLY));
  if (!file.IsOpen()) return errno == ENOENT ? Occupant::kNone : Occupant::kForeign;
  struct stat held;
  if (StoreSystemCalls().fstat(file.Get(), &held) != 0 || !S_ISREG(held.st_mode))
    return Occupant::kForeign;
  if (static_cast<int64_t>(held.st_mtime) >= changed_before) return Occupant::kInUse;
  struct stat cart;
  const bool second_name_of_cart =
      held.st_nlink > 1 && directory.Stat(directory.CartName(), cart) && SameFile(held, cart);
  if (held.st_nlink > 1 && !second_name_of_cart) return Occupant::kForeign;
  if (!(second_name_of_cart && holding_cart)) {
    if (!LockCartFile(file.Get(), CartLockKind::kExclusive, deadline)) {
      return errno == ESTALE ? Occupant::kNone : Occupant::kInUse;
    }
    // Its writer renamed it into place or removed it while this waited.
    if (!IsFileAtName(file.Get(), directory, name)) return Occupant::kNone;
  }
  // Removed while still locked, so no one else can take it meanwhile.
  if (!directory.Remove(name)) return errno == ENOENT ? Occupant::kNone : Occupant::kForeign;
  return Occupant::kRemoved;
}

}  // namespace

std::string SideFileName(std::string_view cart_name, SideFileKind kind, int attempt) {
  std::string name(kind == SideFileKind::kNewCart ? kNewCartSidePrefix : kRewriteSidePrefix);
  const uint64_t hash = NameHash(cart_name);
  AppendHex(name, hash, 16, HexCase::kLower);
  if (attempt > 0) {
    name += '.';
    name += static_cast<char>('0' + attempt);
  }
  return name;
}

TStoreFile CreateSideFile(const TCartDirectory& directory, SideFileKind kind,
                          Clock::time_point deadline, std::string& name) {
  for (int attempt = 0; attempt < kSideFileNames;) {
    name = SideFileName(directory.CartName(), kind, attempt);
    TStoreFile file(directory.Open(name, O_RDWR | O_CREAT | O_EXCL, kCartFileMode));
    if (file.IsOpen()) {
      // Between the creation and the lock another first add may have taken
      // the new file for a leftover and removed it: then start again. A
      // rewrite's side file is made under the cart's lock, which every
      // request that clears a rewrite's leftovers holds too, and expiry
      // spares it as too young: nothing can have removed it.
      if (LockCartFile(file.Get(), CartLockKind::kExclusive, deadline) &&
          (kind == SideFileKind::kRewrite || IsFileAtName(file.Get(), directory, name))) {
        return file;
      }
    } else if (errno != EEXIST) {
      return TStoreFile();
    } else {
      switch (ClearSideFileName(directory, name, false, deadline)) {
        case Occupant::kNone:
        case Occupant::kRemoved:
          break;
        case Occupant::kForeign:
          ++attempt;
          break;
        case Occupant::kInUse:
          errno = EWOULDBLOCK;
          return TStoreFile();
      }
    }
    if (Clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return TStoreFile();
    }
  }
  errno = EEXIST;
  return TStoreFile();
}

void RemoveLeftoverSideFiles(const TCartDirectory& directory, SideFileKind kind) noexcept {
  for (int attempt = 0; attempt < kSideFileNames; ++attempt) {
    const std::string name = SideFileName(directory.CartName(), kind, attempt);
    struct stat info;
    if (directory.Stat(name, info)) {
      ClearSideFileName(directory, name, true, Clock::time_point::min());
    }
  }
}

nlink_t SideFileNamesOf(const TCartDirectory& directory, const struct stat& file) noexcept {
  nlink_t names = 0;
  for (const SideFileKind kind : {SideFileKind::kNewCart, SideFileKind::kRewrite}) {
    for (int attempt = 0; attempt < kSideFileNames; ++attempt) {
      struct stat info;
      if (directory.Stat(SideFileName(directory.CartName(), kind, attempt), info) &&
          SameFile(info, file)) {
        ++names;
      }
    }
  }
  return names;
}

bool RemoveSideFileIfLeftover(const TCartDirectory& directory, std::string_view name,
                              int64_t changed_before) noexcept {
  return ClearSideFileName(directory, name, false, Clock::time_point::min(), changed_before) ==
         Occupant::kRemoved;
}

}  // namespace kupec
