// Expiry of abandoned carts: what `kupec-carts expire DAYS` does in a site
// directory. Carts of both kinds (by Host value and by visitor) that nobody
// changed for the given time are removed, each under its lock, so it is
// safe while the shop serves. Side files that a killed request left behind
// go too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kupec {

// A side file younger than this may still belong to a running request.
constexpr int64_t kLeftoverSideFileAge = 3600;

enum class ExpiryAction { kRemoved, kWouldRemove, kFailed };

struct ExpiryReport {
  int removed = 0;  // or, in a dry run, would be removed
  int kept = 0;     // carts young enough to stay
  int failed = 0;   // could not be removed; told through the callback
};

// Walks the directory (normally "Hosts") once, opened once: nothing in it
// is looked up by path again, so a directory swapped for a link during the
// run changes nothing. The directory may be a symbolic link only when the
// link belongs to root or to the user running expiry. Files that are no
// carts (links, hard links to other files, directories) are left alone and
// not counted. A cart whose last change lies
// more than max_age seconds before now is removed; a side file older than
// kLeftoverSideFileAge too. A dry run only tells what it would remove and
// takes no lock. Each outcome other than "kept" is told to on_entry with the
// file's path and, for a failure, the error's message. EInOutError when the
// directory cannot be read or is a link of another user.
ExpiryReport ExpireCarts(
    const std::string& directory, int64_t now, int64_t max_age, bool dry_run,
    const std::function<void(ExpiryAction, const std::string&, std::string_view)>& on_entry);

}  // namespace kupec
