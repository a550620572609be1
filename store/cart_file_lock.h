// Advisory locks on cart files. The system has no sharing modes on open, so
// every cart operation locks the file it opened with flock: loads share the
// lock, appends and rewrites hold it alone. A conflicting lock is waited for,
// up to kCartLockWait, because every visitor under one host name shares one
// cart and simultaneous requests on it are the normal case.
#pragma once

#include <chrono>
#include <string>

#include "platform/file_handle.h"

namespace kupec {

constexpr std::chrono::milliseconds kCartLockWait{5000};

enum class CartLockKind { kShared, kExclusive };

// Takes the lock on fd, waiting for a conflicting holder until deadline at
// most. False when the time ran out (errno EWOULDBLOCK) or the lock cannot be
// taken at all (errno as flock left it: ESTALE for a file replaced through
// another machine of a network file system). There is no unlocking: the
// lock goes when the file is closed, after its last write is flushed.
bool LockCartFile(int fd, CartLockKind kind, std::chrono::steady_clock::time_point deadline);

}  // namespace kupec
