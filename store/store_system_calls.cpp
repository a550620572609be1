/*
 * Fills the table of calls with the C library's functions and holds the one table in force, which
 * the store reads at each call. A scoped replacement copies that whole table aside, overwrites it,
 * and writes the copy back when it is destroyed. Nested replacements must therefore end in the
 * reverse order of their creation. No lock guards the table.
 */
#include "store/store_system_calls.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kupec {
namespace {

// The C library's open and openat take their mode as a variadic argument,
// and openat2 has no wrapper of its own in it: these give them the table's
// plain forms.
int OpenPath(const char* path, int flags) {
  return ::open(path, flags);
}

int OpenAt(int directory, const char* name, int flags, mode_t mode) {
  return ::openat(directory, name, flags, mode);
}

// The raw system call returns a long, but its value here is a descriptor or -1 with errno set, so
// the narrowing loses nothing.
int OpenAt2(int directory, const char* name, const open_how* how, size_t size) {
  return static_cast<int>(::syscall(SYS_openat2, directory, name, how, size));
}

// The 0 is the lowest number the new descriptor may take. The close-on-exec flag is set in the
// same call, so an exec in another thread can't inherit the copy in between.
int DuplicateClosedOnExec(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

constexpr TStoreSystemCalls kRealCalls = {
    .open = OpenPath,
    .openat = OpenAt,
    .openat2 = OpenAt2,
    .duplicate = DuplicateClosedOnExec,
    .close = ::close,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .readlinkat = ::readlinkat,
    .geteuid = ::geteuid,
    .flock = ::flock,
    .nanosleep = ::nanosleep,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .write = ::write,
    .ftruncate = ::ftruncate,
    .renameat = ::renameat,
    .renameat2 = ::renameat2,
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .signal = ::signal,
};

}  // namespace

namespace store_internal {
// Constant initialization fills the table before any constructor of a static object runs, so even
// such a constructor may use it.
constinit TStoreSystemCalls calls_in_force = kRealCalls;
}  // namespace store_internal

const TStoreSystemCalls& RealStoreSystemCalls() noexcept {
  return kRealCalls;
}

TScopedStoreSystemCalls::TScopedStoreSystemCalls(const TStoreSystemCalls& replacement) noexcept
    : replaced_(store_internal::calls_in_force) {
  store_internal::calls_in_force = replacement;
}

TScopedStoreSystemCalls::~TScopedStoreSystemCalls() {
  store_internal::calls_in_force = replaced_;
}

}  // namespace kupec
