// Raw byte I/O on file descriptors: no stdio buffering, no newline or code
// page translation. Errors are reported as counts, never raised.
#pragma once

#include <cstddef>

namespace kupec {

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// One read(2), retried only when interrupted. Bytes read, 0 at end, -1 on error.
long ReadOnce(int fd, char* buffer, size_t count) noexcept;

// Reads until count bytes have arrived or input ends. Bytes read, -1 when the
// first read fails.
long ReadFully(int fd, char* buffer, size_t count) noexcept;

// Writes all bytes, continuing after short writes and interruptions. Bytes
// written, or -1 when nothing could be written.
long WriteFully(int fd, const char* buffer, size_t count) noexcept;

}  // namespace kupec
