// Side files: where a rewrite's new cart and a first add's cart are
// prepared before they are put in place (the protocol: cart_store.h).
//
// Each cart has its own side file names: the kind, a 64-bit hash of the
// cart's name, and, should that name be taken by something that is no side
// file of ours, a number. The name is the same on every machine that shares
// the directory, and short, so any cart name that fits the file system has
// room for its side files.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "store/cart_directory.h"
#include "store/cart_names.h"
#include "store/store_file.h"

namespace kupec {

enum class SideFileKind { kNewCart, kRewrite };

// The side file name of the kind for the cart name; attempt 0 is the usual
// one, later ones stand in when an earlier name is blocked.
std::string SideFileName(std::string_view cart_name, SideFileKind kind, int attempt);

// A new, empty side file of the kind for the directory's cart, created with
// O_EXCL and locked by this process; its name goes to name. A leftover at the
// name is removed first; a request holding the name is waited for until
// deadline; a name taken by anything else (a link, a pipe, a directory, a
// second name of some other file) is left alone and the next name tried.
// Fails with an unopened handle (errno set) when no name can be had.
TStoreFile CreateSideFile(const TCartDirectory& directory, SideFileKind kind,
                          std::chrono::steady_clock::time_point deadline, std::string& name);

// Removes the leftovers of the directory's cart's side files of the kind:
// those no request holds. For a caller that holds the cart's lock, with the
// cart still in place. Never waits.
void RemoveLeftoverSideFiles(const TCartDirectory& directory, SideFileKind kind) noexcept;

// How many of the directory's cart's side file names are names of the file
// with the given status. Only a first add put in place by link and unlink
// (see cart_directory.h) ever gives a cart such a second name.
nlink_t SideFileNamesOf(const TCartDirectory& directory, const struct stat& file) noexcept;

// Removes the side file name from the directory when it is a leftover that no
// other file shares (see above) and that was last changed before
// changed_before (seconds since the epoch), as seen once it is opened: the
// file at the name may be a new one since the caller looked. True when it
// went. Never waits.
bool RemoveSideFileIfLeftover(const TCartDirectory& directory, std::string_view name,
                              int64_t changed_before) noexcept;

}  // namespace kupec
