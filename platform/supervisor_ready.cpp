/*
 * Sends a one-byte ready message over an inherited pipe, only when the environment names exactly
 * the expected descriptor; otherwise that descriptor is neither written nor closed.
 */
#include "platform/supervisor_ready.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/error_log.h"

namespace kupec {

void TellSupervisorReady() {
  const std::string value = EnvironmentValue(kReadyFdVariable);
  if (value.empty()) return;
  // Compared as text, so "03" or " 3" is turned down too.
  if (value != std::to_string(kReadyFd)) {
    LogLine("KUPEC_POOL_READY_FD names no descriptor this worker knows: " + PrintableText(value));
    return;
  }
  const char ready = '1';
  ssize_t written = 0;
  do {
    written = ::write(kReadyFd, &ready, 1);
  } while (written < 0 && errno == EINTR);
  if (written != 1) {
    LogLine(std::string("cannot tell kupec-pool that this worker is ready: ") +
            std::strerror(errno));
  }
  ::close(kReadyFd);
}

}  // namespace kupec
