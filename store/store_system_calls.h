// The store's one way into the kernel. Every system call the cart store
// makes goes through this table of plain function pointers, the real calls
// by default, so that a test can put a call of its own in (a lock that
// fails with ESTALE as a network file system's does, a write that falls
// short) without a program of its own or a replaced C library function.
// A call through the table is one indirect call: no allocation, no
// virtual dispatch, and not one system call more or less than a direct
// call makes.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <ctime>

struct open_how;

namespace kupec {

struct TStoreSystemCalls {
  // Opening, duplicating and closing descriptors. open takes no mode: the
  // store opens only directories by path; files are made with openat.
  int (*open)(const char* path, int flags);
  int (*openat)(int directory, const char* name, int flags, mode_t mode);
  // openat2(2) itself; -1 with errno ENOSYS on a kernel that lacks it.
  int (*openat2)(int directory, const char* name, const open_how* how, size_t size);
  int (*duplicate)(int fd);  // fcntl F_DUPFD_CLOEXEC
  int (*close)(int fd);
  // Looking at files and names.
  int (*fstat)(int fd, struct stat* info);
  int (*fstatat)(int directory, const char* name, struct stat* info, int flags);
  ssize_t (*readlinkat)(int directory, const char* name, char* target, size_t size);
  uid_t (*geteuid)();
  // Locks, and the pause between tries of a lock that is held.
  int (*flock)(int fd, int operation);
  int (*nanosleep)(const timespec* pause, timespec* left);
  // Reads and writes.
  ssize_t (*pread)(int fd, void* bytes, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* bytes, size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* bytes, size_t count);
  int (*ftruncate)(int fd, off_t length);
  // Names in a directory.
  int (*renameat)(int from_directory, const char* from, int to_directory, const char* to);
  int (*renameat2)(int from_directory, const char* from, int to_directory, const char* to,
                   unsigned int flags);
  int (*linkat)(int from_directory, const char* from, int to_directory, const char* to, int flags);
  int (*unlinkat)(int directory, const char* name, int flags);
  // Listing a directory (the C library's getdents64 underneath).
  DIR* (*fdopendir)(int fd);
  dirent* (*readdir)(DIR* listing);
  int (*closedir)(DIR* listing);
  // The process's answer to a write past the file size limit.
  sighandler_t (*signal)(int number, sighandler_t handler);
};

// The kernel's own calls, for a replacement to fall back on.
const TStoreSystemCalls& RealStoreSystemCalls() noexcept;

namespace store_internal {
extern constinit TStoreSystemCalls calls_in_force;
}  // namespace store_internal

// The calls the store makes now: the real ones unless a test put others in.
inline const TStoreSystemCalls& StoreSystemCalls() noexcept {
  return store_internal::calls_in_force;
}

// Puts other calls in for as long as the object lives, then the ones before
// back. For tests, set up while no other thread uses the store.
class TScopedStoreSystemCalls {
 public:
  explicit TScopedStoreSystemCalls(const TStoreSystemCalls& replacement) noexcept;
  ~TScopedStoreSystemCalls();
  TScopedStoreSystemCalls(const TScopedStoreSystemCalls&) = delete;
  TScopedStoreSystemCalls& operator=(const TScopedStoreSystemCalls&) = delete;

 private:
  TStoreSystemCalls replaced_;
};

}  // namespace kupec
