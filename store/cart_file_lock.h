// The lock on a cart file or side file (the protocol: cart_store.h).
#pragma once

#include <chrono>
#include <string>

namespace kupec {

constexpr std::chrono::milliseconds kCartLockWait{5000};

enum class CartLockKind { kShared, kExclusive };

// Takes the lock on fd, waiting for a conflicting holder until deadline at
// most. False when the time ran out (errno EWOULDBLOCK) or the lock cannot be
// taken at all (errno as flock left it: ESTALE for a file replaced through
// another machine of a network file system). There is no unlocking: the
// lock goes when the file is closed, after its last write is flushed.
bool LockCartFile(int fd, CartLockKind kind, std::chrono::steady_clock::time_point deadline);
// Takes the lock on fd if no one holds a conflicting one, without waiting.
// False with errno EWOULDBLOCK when someone does, or as flock left it.
bool TryLockCartFile(int fd, CartLockKind kind);

}  // namespace kupec
