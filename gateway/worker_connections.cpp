/*
 * Moves a worker's connections on with one ppoll over the listener and all of them. Wait fills
 * polled_, Add extends it for an accepted socket, and Advance reads it by position: connection i
 * has its result at i + 1. DropClosed shifts those positions, so it belongs after Advance and
 * before the next Wait.
 */
#include "gateway/worker_connections.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace kupec {

TWorkerConnections::TWorkerConnections(std::chrono::milliseconds request_wait)
    : request_wait_(request_wait) {}

TWorkerConnections::Event TWorkerConnections::Wait(int listener, const sigset_t& wait_mask) {
  using Clock = TFastCGIConnection::Clock;
  polled_.clear();
  // A negative descriptor is left out of the poll.
  polled_.push_back({listener, POLLIN, 0});
  bool whole_request_waits = false;
  Clock::time_point first_deadline = Clock::time_point::max();
  for (const auto& connection : connections_) {
    polled_.push_back({connection->Fd(), connection->WantedEvents(), 0});
    whole_request_waits = whole_request_waits || connection->HasWholeRequest();
    first_deadline = std::min(first_deadline, connection->Deadline());
  }
  timespec timeout{};
  const timespec* wait = nullptr;
  if (whole_request_waits) {
    wait = &timeout;
  } else if (first_deadline != Clock::time_point::max()) {
    // A deadline already past gives 0, since ppoll refuses a negative timeout; 1.5 s left becomes
    // tv_sec 1 and tv_nsec 500000000. With no deadline at all, wait stays null and ppoll blocks
    // until an event or a signal.
    const auto left = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(first_deadline - Clock::now())
               .count());
    timeout.tv_sec = static_cast<time_t>(left / 1000000000);
    timeout.tv_nsec = static_cast<long>(left % 1000000000);
    wait = &timeout;
  }
  listener_ready_ = false;
  if (::ppoll(polled_.data(), polled_.size(), wait, &wait_mask) < 0) {
    // Nothing is known to be ready.
    for (pollfd& polled : polled_) polled.revents = 0;
    return errno == EINTR ? Event::kInterrupted : Event::kFailed;
  }
  listener_ready_ = polled_.front().revents != 0;
  return Event::kReady;
}

void TWorkerConnections::Add(int fd) {
  // Closed connections stay in the list until DropClosed, so only open ones count towards the
  // limit.
  const auto open = std::count_if(connections_.begin(), connections_.end(),
                                  [](const auto& connection) { return connection->IsOpen(); });
  if (static_cast<size_t>(open) >= kMostConnections) {
    // The peer silent longest gives way: a new connection never waits on
    // connections that send nothing.
    TFastCGIConnection* silent = nullptr;
    for (const auto& connection : connections_) {
      if (connection->HasWholeRequest() || !connection->IsOpen()) continue;
      if (silent == nullptr || connection->LastProgress() < silent->LastProgress()) {
        silent = connection.get();
      }
    }
    // When every open connection holds a whole request, none is closed and the set grows past
    // kMostConnections.
    if (silent != nullptr) silent->Close();
  }
  connections_.push_back(std::make_unique<TFastCGIConnection>(fd, request_wait_));
  // Its request is on its way: read at once, before the next wait.
  polled_.push_back({fd, POLLIN, POLLIN});
}

void TWorkerConnections::Advance() {
  const auto now = TFastCGIConnection::Clock::now();
  for (size_t i = 0; i < connections_.size(); ++i) {
    TFastCGIConnection& connection = *connections_[i];
    // Any event counts, including the POLLHUP and POLLERR that poll reports unasked.
    const bool ready = i + 1 < polled_.size() && polled_[i + 1].revents != 0;
    if (ready || now >= connection.Deadline()) connection.Advance();
  }
}

std::vector<TFastCGIConnection*> TWorkerConnections::WholeRequests() {
  std::vector<TFastCGIConnection*> whole;
  const size_t count = connections_.size();
  if (count == 0) return whole;
  // With 3 connections and turn_ at 4, first is 1 and the order is 1, 2, 0.
  const size_t first = turn_++ % count;
  for (size_t k = 0; k < count; ++k) {
    TFastCGIConnection& connection = *connections_[(first + k) % count];
    if (connection.HasWholeRequest()) whole.push_back(&connection);
  }
  return whole;
}

void TWorkerConnections::CloseThoseBetweenRequests() {
  for (const auto& connection : connections_) {
    connection->CloseAfterAnswer();
    if (!connection->WaitsForNextRequest()) continue;
    // What arrived already is served.
    connection->Advance();
    // Asked again because reading may have changed the answer; a connection no longer waiting is
    // kept.
    if (connection->WaitsForNextRequest()) connection->Close();
  }
}

void TWorkerConnections::DropClosed() {
  // Destroys the objects, so pointers from WholeRequests to closed connections must not be used
  // afterwards.
  std::erase_if(connections_, [](const auto& connection) { return !connection->IsOpen(); });
}

}  // namespace kupec
