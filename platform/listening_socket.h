// The listening socket a FastCGI worker is started with as its standard
// input (spawn-fcgi, a server's own spawner, a pool supervisor) or as the
// service manager passes it (systemd socket activation).
#pragma once

#include <signal.h>

#include <string>

namespace kupec {

// True when fd is a socket that listens for connections. A connected
// socket, a pipe, a file or a closed descriptor is not. One system call.
bool IsListeningSocket(int fd) noexcept;

// The listening socket the service manager passed this process (systemd's
// socket activation: LISTEN_PID naming this process, LISTEN_FDS=1, the
// socket at descriptor 3, close-on-exec set). -1 when none was passed to
// this process (problem left empty), or when what was passed is not one
// listening socket (problem says why). The LISTEN_* variables are removed
// once they named this process, so that no child takes them as its own.
int ServiceManagerSocket(std::string& problem);

// When the service manager passed this process its listening socket, moves
// it to standard input, where a worker expects it. True then.
bool TakeServiceManagerSocket();

// Makes accepting on fd never block, so that a worker that lost a
// connection to another worker on the same socket goes back to waiting,
// where a stop signal can reach it.
void AcceptWithoutBlocking(int fd) noexcept;

enum class AcceptResult { kAccepted, kNone, kInterrupted, kFailed };
// Accepts a waiting connection without waiting for one: its descriptor in
// fd. kNone when none waits; kInterrupted when a signal came during the
// pause taken when out of descriptors or memory; kFailed with errno set
// when the socket fails.
AcceptResult AcceptConnection(int listening_fd, const sigset_t& wait_mask, int& fd) noexcept;

}  // namespace kupec
