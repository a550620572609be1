// Test helpers for code that reads standard input, writes standard output or
// looks up CGI variables: fds 0 and 1 and the environment are swapped for
// the length of one object and restored afterwards.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kupec::testing {

// Every environment name a CGI request may read, the "HTTP_" fallbacks
// included; cleared for each test so the machine's own variables never leak in.
inline const std::vector<std::string>& CgiEnvironmentNames() {
  static const std::vector<std::string> names = {"KUPEC_CARTS",
                                                 "KUPEC_BODY_LIMIT",
                                                 "KUPEC_FIELD_LIMIT",
                                                 "KUPEC_PRODUCT_LIMIT",
                                                 "KUPEC_CART_LIMIT",
                                                 "REQUEST_METHOD",
                                                 "SERVER_PROTOCOL",
                                                 "URL",
                                                 "QUERY_STRING",
                                                 "PATH_INFO",
                                                 "PATH_TRANSLATED",
                                                 "HTTP_CACHE_CONTROL",
                                                 "CACHE_CONTROL",
                                                 "HTTP_DATE",
                                                 "DATE",
                                                 "HTTP_ACCEPT",
                                                 "ACCEPT",
                                                 "HTTP_FROM",
                                                 "FROM",
                                                 "HTTP_HOST",
                                                 "HOST",
                                                 "HTTP_IF_MODIFIED_SINCE",
                                                 "IF_MODIFIED_SINCE",
                                                 "HTTP_REFERER",
                                                 "REFERER",
                                                 "HTTP_USER_AGENT",
                                                 "USER_AGENT",
                                                 "HTTP_CONTENT_ENCODING",
                                                 "CONTENT_ENCODING",
                                                 "HTTP_CONTENT_TYPE",
                                                 "CONTENT_TYPE",
                                                 "HTTP_CONTENT_LENGTH",
                                                 "CONTENT_LENGTH",
                                                 "HTTP_CONTENT_VERSION",
                                                 "CONTENT_VERSION",
                                                 "HTTP_DERIVED_FROM",
                                                 "DERIVED_FROM",
                                                 "HTTP_EXPIRES",
                                                 "EXPIRES",
                                                 "HTTP_TITLE",
                                                 "TITLE",
                                                 "REMOTE_ADDR",
                                                 "REMOTE_HOST",
                                                 "SCRIPT_NAME",
                                                 "SERVER_PORT",
                                                 "HTTP_CONNECTION",
                                                 "CONNECTION",
                                                 "HTTP_COOKIE",
                                                 "COOKIE",
                                                 "HTTP_AUTHORIZATION",
                                                 "AUTHORIZATION"};
  return names;
}

// Clears the CGI names on construction; puts back what was there on exit.
class ScopedCgiEnvironment {
 public:
  ScopedCgiEnvironment() {
    for (const std::string& name : CgiEnvironmentNames()) Remember(name);
    for (const std::string& name : CgiEnvironmentNames()) ::unsetenv(name.c_str());
  }
  ~ScopedCgiEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedCgiEnvironment(const ScopedCgiEnvironment&) = delete;
  ScopedCgiEnvironment& operator=(const ScopedCgiEnvironment&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  void Remember(const std::string& name) {
    for (const auto& entry : saved_) {
      if (entry.first == name) return;
    }
    const char* value = ::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Puts a pipe on fd 0. A writer thread feeds the body, whole or a few bytes
// at a time with a pause after each piece, so that a reader sees short reads
// as a web server's pipe gives them. After the body the writer closes its end
// (end of input), or with hold_open keeps it open until the object goes, as
// a server that waits for the answer before closing would.
class StandardInputFeed {
 public:
  explicit StandardInputFeed(std::string body, size_t piece = 0, bool hold_open = false)
      : body_(std::move(body)) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    write_fd_ = fds[1];
    const size_t step = piece == 0 ? body_.size() : piece;
    writer_ = std::thread([this, step, hold_open] {
      size_t done = 0;
      while (done < body_.size()) {
        size_t count = std::min(step, body_.size() - done);
        ssize_t n = ::write(write_fd_, body_.data() + done, count);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        if (step < body_.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (hold_open) {
        // A reader that waits for more than the announced length would hang
        // here; give up after a while and note it.
        for (int i = 0; i < 300 && !release_; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!release_) held_too_long_ = true;
      }
      ::close(write_fd_);
    });
  }
  ~StandardInputFeed() {
    release_ = true;
    ::dup2(saved_, 0);  // drops the read end, so a blocked writer fails and ends
    ::close(saved_);
    if (writer_.joinable()) writer_.join();
  }
  StandardInputFeed(const StandardInputFeed&) = delete;
  StandardInputFeed& operator=(const StandardInputFeed&) = delete;

  // Whatever is left in the pipe once the writer is through: bytes the code
  // under test did not take.
  std::string Rest() {
    release_ = true;
    std::string rest;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) break;
      rest.append(buffer, static_cast<size_t>(n));
    }
    return rest;
  }
  // True when a reader kept waiting although the body was complete.
  bool HeldTooLong() {
    release_ = true;
    if (writer_.joinable()) writer_.join();
    return held_too_long_;
  }

 private:
  std::string body_;
  int saved_ = -1;
  int write_fd_ = -1;
  std::thread writer_;
  std::atomic<bool> release_{false};
  std::atomic<bool> held_too_long_{false};
};

// Puts an anonymous file on fd 1 (a pipe could fill up and block the writer).
class StandardOutputCapture {
 public:
  StandardOutputCapture() {
    std::fflush(stdout);
    file_ = ::memfd_create("captured-stdout", 0);
    if (file_ < 0) throw std::runtime_error("memfd_create failed");
    saved_ = ::dup(1);
    ::dup2(file_, 1);
  }
  ~StandardOutputCapture() {
    Restore();
    ::close(file_);
  }
  StandardOutputCapture(const StandardOutputCapture&) = delete;
  StandardOutputCapture& operator=(const StandardOutputCapture&) = delete;

  // Restores fd 1 and returns every byte written to it meanwhile.
  std::string Finish() {
    Restore();
    std::string bytes;
    ::lseek(file_, 0, SEEK_SET);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(file_, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace kupec::testing
