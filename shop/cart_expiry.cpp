#include "shop/cart_expiry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/exceptions.h"
#include "shop/cart_owner.h"
#include "shop/cart_side_file.h"
#include "shop/cart_store.h"

namespace kupec {
namespace {

enum class EntryKind { kCart, kSideFile };

// No Host value holds a backslash: a name without one is a Host's cart, a
// visitor's cart has its own prefix, and every other name with a backslash
// is a side file of the store.
EntryKind KindOf(std::string_view name) {
  if (name.empty() || name.front() != '\\') return EntryKind::kCart;
  if (name.starts_with(kVisitorCartPrefix) && IsVisitorId(name.substr(kVisitorCartPrefix.size()))) {
    return EntryKind::kCart;
  }
  return EntryKind::kSideFile;
}

}  // namespace

ExpiryReport ExpireCarts(
    const std::string& directory, int64_t now, int64_t max_age, bool dry_run,
    const std::function<void(ExpiryAction, const std::string&, std::string_view)>& on_entry) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) throw EInOutError(QuotedMessage("The directory ", directory, " cannot be read"));
  const TCartDirectory side_files(directory + "/");
  ExpiryReport report;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + std::string(name);
    struct stat info;
    // Only regular files are the store's; anything else was put there by hand.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const EntryKind kind = KindOf(name);
    const int64_t cutoff = now - (kind == EntryKind::kCart ? max_age : kLeftoverSideFileAge);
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
      if (kind == EntryKind::kCart) {
        removed = RemoveCartUnchangedSince(path, cutoff);
      } else {
        // Only one that no request holds; a second name of another file
        // stays (the next add to its cart takes it away).
        removed = RemoveSideFileIfLeftover(side_files, name);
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
