#include "store/cart_expiry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "platform/exceptions.h"
#include "store/cart_directory.h"
#include "store/cart_side_file.h"
#include "store/cart_store.h"
#include "store/store_system_calls.h"

namespace kupec {
namespace {

// The operator's path of the carts' directory as the directory it is in
// and its last name ("." and "Hosts" for "Hosts"): the last name is opened
// on its own, so that a link there is seen rather than followed.
std::pair<std::string, std::string> SplitLastName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

EInOutError CannotReadError(const std::string& directory) {
  return EInOutError(QuotedMessage("The directory ", directory, " cannot be read"));
}

// The carts' directory, opened once for the whole run: every look-up and
// removal goes through this descriptor, so a directory renamed or swapped
// for a link meanwhile leads nowhere else. The directory may itself be a
// symbolic link (carts kept on another disk); that link is followed only
// when it belongs to root or to the user running expiry. A link planted by
// another user who may write the site directory would turn the removals
// on whatever directory it names.
TStoreFile OpenCartDirectoryOnce(const std::string& directory) {
  constexpr int kListingFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const auto [parent_path, name] = SplitLastName(directory);
  const TStoreFile parent(
      StoreSystemCalls().open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.IsOpen()) throw CannotReadError(directory);
  TStoreFile held(
      StoreSystemCalls().openat(parent.Get(), name.c_str(), kListingFlags | O_NOFOLLOW, 0));
  if (held.IsOpen()) return held;
  // A link there fails as no directory (ENOTDIR, with O_DIRECTORY) or ELOOP.
  if (errno != ENOTDIR && errno != ELOOP) throw CannotReadError(directory);
  // The link itself, so the owner checked is that of the link followed.
  const TStoreFile link(
      StoreSystemCalls().openat(parent.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat info;
  if (!link.IsOpen() || StoreSystemCalls().fstat(link.Get(), &info) != 0 ||
      !S_ISLNK(info.st_mode)) {
    throw CannotReadError(directory);
  }
  if (info.st_uid != 0 && info.st_uid != StoreSystemCalls().geteuid()) {
    throw EInOutError(QuotedMessage("The directory ", directory,
                                    " is a symbolic link of another user; it is not followed"));
  }
  std::string target(PATH_MAX, '\0');
  const ssize_t length =
      StoreSystemCalls().readlinkat(link.Get(), "", target.data(), target.size());
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
    throw CannotReadError(directory);
  }
  target.resize(static_cast<size_t>(length));
  held = TStoreFile(StoreSystemCalls().openat(parent.Get(), target.c_str(), kListingFlags, 0));
  if (!held.IsOpen()) throw CannotReadError(directory);
  return held;
}

}  // namespace

ExpiryReport ExpireCarts(
    const std::string& directory, int64_t now, int64_t max_age, bool dry_run,
    const std::function<void(ExpiryAction, const std::string&, std::string_view)>& on_entry) {
  const TStoreFile held = OpenCartDirectoryOnce(directory);
  // The listing reads through a copy of the descriptor, which it closes.
  TStoreFile listed(StoreSystemCalls().duplicate(held.Get()));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(
      listed.IsOpen() ? StoreSystemCalls().fdopendir(listed.Get()) : nullptr,
      StoreSystemCalls().closedir);
  if (!dir) throw CannotReadError(directory);
  listed.Release();  // closed with the listing
  const TCartDirectory side_files(held.Get(), TCartName(directory, ""));
  ExpiryReport report;
  while (const dirent* entry = StoreSystemCalls().readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    // Only regular files are the store's; anything else was put there by hand.
    if (StoreSystemCalls().fstatat(held.Get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    const TCartNameKind kind = ClassifyCartName(name);
    if (kind == TCartNameKind::kNone) continue;
    const bool is_cart = kind != TCartNameKind::kSideFile;
    const TCartName entry_name(directory, std::string(name));
    const std::string path = entry_name.Path();
    const TCartDirectory cart(held.Get(), is_cart ? entry_name : TCartName(directory, ""));
    // A second name of some other file is no cart, as a link is none.
    try {
      if (is_cart && !CartExists(cart)) continue;
    } catch (const Exception& error) {
      ++report.failed;
      on_entry(ExpiryAction::kFailed, path, error.Message());
      continue;
    }
    const int64_t cutoff = now - (is_cart ? max_age : kLeftoverSideFileAge);
    if (static_cast<int64_t>(info.st_mtime) >= cutoff) {
      ++report.kept;
      continue;
    }
    if (dry_run) {
      ++report.removed;
      on_entry(ExpiryAction::kWouldRemove, path, {});
      continue;
    }
    try {
      bool removed = false;
      if (is_cart) {
        removed = RemoveCartUnchangedSince(cart, cutoff);
      } else {
        // Only one that no request holds; a second name of another file
        // stays (the next add to its cart takes it away).
        removed = RemoveSideFileIfLeftover(side_files, name, cutoff);
      }
      if (removed) {
        ++report.removed;
        on_entry(ExpiryAction::kRemoved, path, {});
      } else {
        ++report.kept;  // changed or removed by a request meanwhile
      }
    } catch (const Exception& error) {
      ++report.failed;
      on_entry(ExpiryAction::kFailed, path, error.Message());
    }
  }
  return report;
}

}  // namespace kupec
