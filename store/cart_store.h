// The cart store. How it works, in one place (the other headers of store/
// give only their own parts' contracts):
//
// Files. A cart is one file in Hosts/, below the working directory: one per
// Host value, or one per visitor (cart_names.h has the names). It holds
// three lines per entry (product, quantity, line price), each ended with
// CR LF. An empty cart is a missing file, never an empty one.
//
// Locks. Every request locks the cart file it opened, with flock: a load
// shares the lock, an add, a rewrite or a deletion holds it alone. Locks
// are waited for, up to five seconds, because every visitor under one Host
// value shares one cart and requests on it at once are the normal case.
// A lock is never let go by hand, only by closing the file after its last
// write, so no other request sees a write half done.
//
// Side files. A change that cannot be made in place is prepared beside the
// cart under a side file name of its own and renamed into place whole: a
// rewrite (removing entries) writes "\new.<hash>" and renames it over the
// cart; a first add writes "\add.<hash>" and links it in as the cart. Each
// side file is locked by its writer from creation to rename, so two
// requests never write one.
//
// What a killed request leaves. An append is one write: the entry is there
// or not. A rewrite or first add killed midway leaves the old cart (or
// none) and an unlocked side file. The next request of the same kind on
// that cart finds the side file unlocked, knows it for a leftover and
// removes it first; `kupec-carts expire` removes those older than an hour.
// So no cart is ever torn, empty or half-written.
//
// Names. Everything is opened, renamed and removed relative to the held
// directory's descriptor, by a plain name that cannot lead out of it
// (cart_directory.h). A cart name that is a symbolic link, a pipe or a
// directory is no cart, nor is a file with a second name elsewhere (a hard
// link).
//
// Network file systems. Several web servers may share Hosts/ on one
// GlusterFS volume (docs/reliability.md, "Shared carts"). The protocol
// needs locks that reach every machine, renames that replace atomically,
// and no caching of names: the mount options deploy/gluster-carts sets.
// A lock on a file that another machine replaced fails with ESTALE: the
// file is opened again by name and locked anew, within the same wait
// bound; after a lock is taken the request checks that the file it holds
// is still the one at the name.
//
// System calls. The store enters the kernel only through one table of
// calls (store_system_calls.h), descriptors and their closing included
// (store_file.h): tests put a failing call in there, as a network file
// system or a full disk would fail it, and see the protocol above hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/string_list.h"
#include "store/cart_directory.h"
#include "store/cart_file_lock.h"
#include "store/cart_names.h"
#include "store/store_file.h"

namespace kupec {

// Messages name a cart by its path, "Hosts/shop.test" (TCartName::Path).

// True when a regular file exists at the cart's name that has no name but
// the cart's own: a symbolic link is none, and neither is a hard link to
// some other file (a file with a second name outside the cart's side files).
// False when nothing is at the name; EFOpenError "Cannot open file <path>"
// when the name cannot be looked up at all (the directory is out of reach
// or may not be searched).
bool CartExists(const TCartName& cart);
// The same for the directory's cart.
bool CartExists(const TCartDirectory& directory);

// The file's lines, read under a shared lock. CR LF, CR alone and LF alone
// end a line; text after the last line end is a last line. Raises
// EFOpenError "Cannot open file <path>" when the file is missing, is no
// regular file, cannot be opened or stays locked by a writer.
TStringList LoadCart(const TCartName& cart);

// As LoadCart, except that no file at the name is no cart rather than an
// error: nothing when the file is missing, or is deleted while the load
// waits for a writer's lock (a removal that emptied the cart).
std::optional<TStringList> LoadCartIfPresent(const TCartName& cart);

// CartExists and the load in one, without a look-up of their own: what
// CartExists takes for no cart (nothing at the name, a symbolic link, a
// directory, a pipe or a planted link there, a Hosts that is no directory)
// is nothing here too, and so is a file deleted while the load waits.
std::optional<TStringList> LoadCartIfExists(const TCartName& cart);

// The number of rows a listing walks: (count - 1) div 3 + 1, so a list of
// no lines still gives one row (whose reading then fails at line 0).
int32_t CartRowCount(const TStringList& lines);

// A cart file held under an exclusive lock until the object goes. A cart
// that does not exist yet is prepared in a private side file and appears
// under its name only with its first entry complete, so a process killed
// midway never leaves an empty or half-written cart behind.
class TLockedCart {
 public:
  TLockedCart(TLockedCart&& other) noexcept;
  TLockedCart& operator=(TLockedCart&& other) noexcept;
  ~TLockedCart();

  const TCartName& Cart() const noexcept { return directory_.Cart(); }
  // True when this object created the file.
  bool Created() const noexcept { return created_; }

  // The whole file's lines, split as LoadCart splits them.
  TStringList ReadLines();

  // Writes each line followed by CR LF at the end of the file, in one write.
  // A short write (disk full, file size limit) is cut off again and raises
  // EWriteError "Stream write error", so the file never holds half an entry.
  // A new cart is put in place whole; should another request have created
  // the cart meanwhile, the lines go to the end of that one instead.
  // listing, when given, holds the lines the last ReadLines gave (none for
  // a cart this object created) and becomes the cart's lines after the
  // append: the new lines added where they follow exactly what was read,
  // else the file read again.
  void AppendLines(std::span<const std::string> lines, TStringList* listing = nullptr);

  // Puts the file back as it was when the lock was taken: bytes appended
  // since are cut off, and a file this object created is removed. Raises
  // EWriteError when the bytes cannot be cut off.
  void Restore();

 private:
  friend TLockedCart OpenCartForAppend(const TCartName& cart);
  friend TLockedCart OpenCartForUpdate(const TCartName& cart);
  friend void SaveCart(TLockedCart& cart, std::span<const std::string> lines);
  friend bool DeleteCart(TLockedCart& cart);

  TLockedCart(TCartDirectory directory, TStoreFile file, bool created, int64_t locked_size,
              std::string side_name = {})
      : directory_(std::move(directory)),
        file_(std::move(file)),
        created_(created),
        locked_size_(locked_size),
        size_(locked_size),
        read_size_(created ? 0 : -1),
        read_ends_line_(created),
        side_name_(std::move(side_name)) {}

  // Moves the prepared side file to the cart's name; false when a cart
  // appeared there meanwhile.
  bool Publish();
  void DiscardSideFile() noexcept;

  TCartDirectory directory_;
  TStoreFile file_;
  bool created_;
  int64_t locked_size_;    // the file's size when the lock was taken
  int64_t size_;           // its size now: only this object writes it while locked
  int64_t read_size_;      // its size at the last ReadLines; -1 before one
  bool read_ends_line_;    // that read ended with a line end (or was empty)
  std::string side_name_;  // while the cart is not yet in place: its side file
};

// The cart to append to: an existing file is opened (EFOpenError "Cannot
// open file <path>" on failure); for a missing one a side file is created
// (EFCreateError "Cannot create file <path>") that the first append puts in
// place; a file that appears meanwhile is opened, never emptied. A lock that
// stays taken fails the same way.
TLockedCart OpenCartForAppend(const TCartName& cart);

// An existing cart, locked for a read, edit and rewrite that no append may
// fall between. EFOpenError "Cannot open file <path>" when it is missing, no
// regular file, or stays locked.
TLockedCart OpenCartForUpdate(const TCartName& cart);

// Replaces the cart with the lines, each followed by CR LF: writes them to a
// side file and renames it over the cart while the lock is still held.
// EFCreateError "Cannot create file <path>" when the side file cannot be made
// or renamed, EWriteError "Stream write error" on a short write; the cart is
// unchanged after either. The object holds the old file afterwards, so it
// should only be let go.
void SaveCart(TLockedCart& cart, std::span<const std::string> lines);

// Removes the cart when it was last changed before the cutoff
// (seconds since the epoch), under its exclusive lock, so no request that
// uses it loses an entry: one that waits for the cart finds it gone and
// starts a new one. False when there is no such file or it is younger.
// EFOpenError when it stays locked past the lock wait; EInOutError when it
// cannot be removed.
bool RemoveCartUnchangedSince(const TCartName& cart, int64_t cutoff);
// The same for the directory's cart, in a directory held open.
bool RemoveCartUnchangedSince(const TCartDirectory& directory, int64_t cutoff);

// Deletes the cart while the lock is held, and the leftovers of killed
// requests among its side files. False when the deletion failed; the file
// then stays as it was.
[[nodiscard]] bool DeleteCart(TLockedCart& cart);

}  // namespace kupec
