// The connections one FastCGI worker holds. Servers keep connections open
// between requests (HAProxy one for each client it serves at once, nginx
// with keepalive) and pass bodies on as they arrive (Caddy, Apache's
// mod_proxy_fcgi), so a worker watches all of them and its listening socket
// together, moves each on as far as its peer lets it without waiting, and
// serves the requests that have arrived whole one at a time, connection by
// connection in turn: no request waits behind a connection that idles,
// trickles or does not read.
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
  // A connection beyond this closes the one that has been silent longest.
  static constexpr size_t kMostConnections = kMostWorkerConnections;

  explicit TWorkerConnections(std::chrono::milliseconds request_wait);

  enum class Event { kReady, kInterrupted, kFailed };
  // Waits, with wait_mask in force, until the listener (unless it is -1) or
  // a connection is ready or a connection's time is up; does not wait while
  // a request is whole. kInterrupted when a signal came first; kFailed with
  // errno set when the wait fails.
  Event Wait(int listener, const sigset_t& wait_mask);
  // After Wait: a connection may be waiting on the listener.
  bool ListenerReady() const noexcept { return listener_ready_; }
  // Takes an accepted connection over; at the limit, first closes the
  // connection that has been silent longest and holds no whole request.
  void Add(int fd);
  // After Wait: moves on every connection that is ready or whose time is
  // up, without waiting.
  void Advance();
  // The connections with a request that arrived whole, starting one further
  // along at every call so that each has its turn.
  std::vector<TFastCGIConnection*> WholeRequests();
  // For a worker that ends: closes the connections that wait for a next
  // request (after reading what arrived), keeping those whose first request
  // is still on its way; every other one closes after its answer.
  void CloseThoseBetweenRequests();
  // Forgets the connections that are over.
  void DropClosed();
  bool Empty() const noexcept { return connections_.empty(); }

 private:
  std::chrono::milliseconds request_wait_;
  std::vector<std::unique_ptr<TFastCGIConnection>> connections_;
  std::vector<pollfd> polled_;  // the listener first, then each connection
  bool listener_ready_ = false;
  size_t turn_ = 0;
};

}  // namespace kupec
