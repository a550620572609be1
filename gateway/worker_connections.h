// The connections one FastCGI worker holds. Servers keep connections open
// between requests (HAProxy one for each client it serves at once, nginx
// with keepalive), so a worker watches all of them and its listening socket
// together and serves one request at a time, connection by connection in
// turn: no request waits behind a connection that idles.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <vector>

#include "gateway/fastcgi_connection.h"

namespace kupec {

class TWorkerConnections {
 public:
  // More connections than this wait in the listening socket's queue, for
  // this worker's next turn or another worker.
  static constexpr size_t kMostConnections = 64;

  explicit TWorkerConnections(std::chrono::milliseconds request_wait);

  enum class Event { kReady, kInterrupted, kFailed };
  // Waits, with wait_mask in force, until the listener (unless it is -1)
  // or a connection has something to read or an idle connection's time is up. kInterrupted when
  // a signal came first; kFailed with errno set when the wait fails.
  Event Wait(int listener, const sigset_t& wait_mask);
  // After Wait: a connection may be waiting on the listener.
  bool ListenerReady() const noexcept { return listener_ready_; }
  // Takes an accepted connection over.
  void Add(int fd);
  // After Wait: the connections to read now (readable, holding a whole
  // record already read, or past their idle time, which reading ends),
  // starting one further along at every call so that each has its turn.
  std::vector<TFastCGIConnection*> Ready();
  // Forgets the connections that are over.
  void DropClosed();
  // For a worker that ends: closes the connections that wait for a next
  // request, keeping those whose first request is still on its way.
  void CloseThoseBetweenRequests();
  bool Empty() const noexcept { return connections_.empty(); }

 private:
  std::chrono::milliseconds request_wait_;
  std::vector<std::unique_ptr<TFastCGIConnection>> connections_;
  std::vector<pollfd> polled_;  // the listener first, then each connection
  bool listener_ready_ = false;
  size_t turn_ = 0;
};

}  // namespace kupec
