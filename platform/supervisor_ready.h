// How a worker tells the supervisor that started it (kupec-pool) that it
// is ready to serve: the supervisor passes a pipe's writing end and names
// its descriptor in KUPEC_POOL_READY_FD; the worker writes one byte to it
// and closes it once it waits for connections. On a SIGHUP the supervisor
// stops an old worker only after its successor said so, so that a reload
// never leaves the socket with fewer workers taking connections.
#pragma once

namespace kupec {

inline constexpr const char* kReadyFdVariable = "KUPEC_POOL_READY_FD";
// Where the supervisor puts the pipe in each worker.
inline constexpr int kReadyFd = 3;

// Tells the supervisor when one asked for it; nothing otherwise. A pipe
// that cannot be written is reported with one log line: the supervisor
// then stops the old worker without the word, after its wait.
void TellSupervisorReady();

}  // namespace kupec
