// The descriptors a process was given by whoever started it (the server's
// error log as standard error, a listening socket, whatever else it left
// open), told apart from those the process opens later by their numbers.
#pragma once

namespace kupec {

// One past the highest descriptor open now. Free numbers below it (but
// the standard streams') are filled with close-on-exec copies of an open
// one, so that no file opened later takes a number below it: every
// descriptor below is inherited, every one at or above it the process's
// own (as long as it closes no inherited one, which a shop process never
// does; a CGI process whose standard stream is closed serves no request).
// Reads /proc/self/fd, or without /proc tries each number up to the
// descriptor limit. closed_standard_streams: what ClosedStandardStreams()
// says now.
int HoldInheritedDescriptors(unsigned closed_standard_streams);

// The standard streams closed now, bit 0 for input, 1 output, 2 error: a
// file the process opens later may take such a number (a sanitizer's
// runtime reading /proc does, and moves it up with dup).
unsigned ClosedStandardStreams();

}  // namespace kupec
