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
  // A negative descriptor is left out of the poll: at the limit, new
  // connections stay queued.
  polled_.push_back({connections_.size() < kMostConnections ? listener : -1, POLLIN, 0});
  bool whole_record_waits = false;
  Clock::time_point first_deadline = Clock::time_point::max();
  for (const auto& connection : connections_) {
    polled_.push_back({connection->Fd(), POLLIN, 0});
    whole_record_waits = whole_record_waits || connection->HasWholeRecord();
    first_deadline = std::min(first_deadline, connection->IdleDeadline());
  }
  timespec timeout{};
  const timespec* wait = nullptr;
  if (whole_record_waits) {
    wait = &timeout;
  } else if (first_deadline != Clock::time_point::max()) {
    const auto left = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(first_deadline - Clock::now())
               .count());
    timeout.tv_sec = static_cast<time_t>(left / 1000000000);
    timeout.tv_nsec = static_cast<long>(left % 1000000000);
    wait = &timeout;
  }
  listener_ready_ = false;
  if (::ppoll(polled_.data(), polled_.size(), wait, &wait_mask) < 0) {
    return errno == EINTR ? Event::kInterrupted : Event::kFailed;
  }
  listener_ready_ = polled_.front().revents != 0;
  return Event::kReady;
}

void TWorkerConnections::Add(int fd) {
  connections_.push_back(std::make_unique<TFastCGIConnection>(fd, request_wait_));
  // Not watched until the next wait.
  polled_.push_back({fd, POLLIN, POLLIN});
}

std::vector<TFastCGIConnection*> TWorkerConnections::Ready() {
  std::vector<TFastCGIConnection*> ready;
  const size_t count = connections_.size();
  if (count == 0) return ready;
  const auto now = TFastCGIConnection::Clock::now();
  const size_t first = turn_++ % count;
  for (size_t k = 0; k < count; ++k) {
    const size_t i = (first + k) % count;
    TFastCGIConnection& connection = *connections_[i];
    // A connection added since the wait counts as readable: its request
    // is on its way.
    const bool readable = i + 1 < polled_.size() && polled_[i + 1].revents != 0;
    if (readable || connection.HasWholeRecord() || now >= connection.IdleDeadline()) {
      ready.push_back(&connection);
    }
  }
  return ready;
}

void TWorkerConnections::DropClosed() {
  std::erase_if(connections_, [](const auto& connection) { return !connection->IsOpen(); });
}

void TWorkerConnections::CloseThoseBetweenRequests() {
  std::erase_if(connections_,
                [](const auto& connection) { return connection->WaitsForNextRequest(); });
}

}  // namespace kupec
