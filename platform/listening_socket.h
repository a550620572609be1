// The listening socket a FastCGI worker is started with as its standard
// input (spawn-fcgi, a server's own spawner, systemd socket activation).
#pragma once

#include <signal.h>

namespace kupec {

// True when fd is a socket that listens for connections. A connected
// socket, a pipe, a file or a closed descriptor is not. One system call.
bool IsListeningSocket(int fd) noexcept;

// Makes accepting on fd never block, so that a worker that lost a
// connection to another worker on the same socket goes back to waiting,
// where a stop signal can reach it.
void AcceptWithoutBlocking(int fd) noexcept;

enum class AcceptResult { kAccepted, kInterrupted, kFailed };
// Waits for a connection on the listening socket with the signal mask
// wait_mask in force, and accepts it: its descriptor in fd. kInterrupted
// when a signal came first; kFailed with errno set when the socket fails.
AcceptResult AcceptConnection(int listening_fd, const sigset_t& wait_mask, int& fd) noexcept;

}  // namespace kupec
