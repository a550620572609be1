// A small FastCGI client for the tests: builds the records a web server
// sends, and runs real worker processes on a listening socket of their own
// (an abstract Unix socket, so no file appears in the site) to send them to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kupec::testing {

using Variables = std::vector<std::pair<std::string, std::string>>;

namespace fcgi {
constexpr uint8_t kBeginRequest = 1, kAbortRequest = 2, kEndRequest = 3, kParams = 4, kStdin = 5,
                  kStdout = 6, kStderr = 7, kGetValues = 9, kGetValuesResult = 10,
                  kUnknownType = 11;
constexpr uint16_t kResponder = 1, kAuthorizer = 2;
constexpr uint8_t kKeepConnection = 1;
constexpr uint8_t kRequestComplete = 0, kCantMultiplex = 1, kUnknownRole = 3;
}  // namespace fcgi

// One record; content longer than a record holds is the caller's mistake.
std::string Record(uint8_t type, uint16_t request_id, std::string_view content,
                   uint8_t padding = 0);
std::string BeginRequest(uint16_t request_id, uint16_t role = fcgi::kResponder, uint8_t flags = 0);
std::string NameValuePairs(const Variables& pairs);
// A stream's content as records of at most piece bytes (0: as large as a
// record holds), then its empty end record.
std::string StreamRecords(uint8_t type, uint16_t request_id, std::string_view content,
                          size_t piece = 0);
// A whole responder request as a server sends it.
std::string RequestRecords(uint16_t request_id, const Variables& params, std::string_view body,
                           uint8_t flags = 0, size_t piece = 0);

struct ReceivedRecord {
  uint8_t type = 0;
  uint16_t request_id = 0;
  std::string content;
};

// What came back on a connection, split into records.
struct FastCGIAnswer {
  std::vector<ReceivedRecord> records;
  std::string out;          // STDOUT content of the request, joined
  std::string err;          // STDERR content, joined
  bool ended = false;       // an END_REQUEST for the request arrived
  uint32_t app_status = 0;  // its application status
  uint8_t protocol_status = 0xff;
  bool closed = false;     // the worker closed the connection
  bool malformed = false;  // bytes that are no whole record
};

// Splits bytes into records; the request's STDOUT, STDERR and END_REQUEST
// fill the answer's fields.
FastCGIAnswer ParseAnswer(std::string_view bytes, uint16_t request_id);

// A connected client socket; closed with the object.
class FastCGIConnection {
 public:
  explicit FastCGIConnection(const std::string& address);
  ~FastCGIConnection();
  FastCGIConnection(const FastCGIConnection&) = delete;
  FastCGIConnection& operator=(const FastCGIConnection&) = delete;

  bool IsConnected() const { return fd_ >= 0; }
  // False when the worker no longer takes bytes.
  bool Send(std::string_view bytes);
  // Reads until the END_REQUEST of request_id, the worker closes, or
  // wait_ms pass without a byte.
  FastCGIAnswer Receive(uint16_t request_id, int wait_ms = 30000);
  void Close();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Worker processes of one program sharing one listening socket, started
// with it as their standard input in working_directory, with the given
// environment. Stopped with SIGTERM when the object goes.
class FastCGIWorkers {
 public:
  FastCGIWorkers(std::string program, std::string working_directory, int count = 1,
                 Variables environment = {});
  ~FastCGIWorkers();
  FastCGIWorkers(const FastCGIWorkers&) = delete;
  FastCGIWorkers& operator=(const FastCGIWorkers&) = delete;

  const std::string& Address() const { return address_; }
  const std::vector<pid_t>& Pids() const { return pids_; }
  // Starts one more worker on the same socket.
  pid_t Start();
  // Workers started from now on append their standard error to this file
  // (empty: the test's own).
  void LogErrorsTo(std::string path) { error_log_ = std::move(path); }
  // SIGTERM to all, then their exit codes in start order (-1: killed by a
  // signal or not waited for).
  std::vector<int> Stop();
  // Waits for the worker after something else ended it; its exit code.
  int Reap(pid_t pid);
  // The same for a worker that should end by itself within wait_ms: its
  // exit code, -1 when a signal ended it, -2 when it is still running.
  int ReapWithin(pid_t pid, int wait_ms);

  // One request on a connection of its own.
  FastCGIAnswer Ask(const Variables& params, std::string_view body, size_t piece = 0);
  FastCGIAnswer AskRaw(std::string_view bytes, uint16_t request_id, int wait_ms = 30000);

 private:
  std::string program_;
  std::string working_directory_;
  Variables environment_;
  std::string address_;
  std::string error_log_;
  int listen_fd_ = -1;
  std::vector<pid_t> pids_;
};

// The resident set size of a process in KiB, from /proc.
long ResidentKiB(pid_t pid);

}  // namespace kupec::testing
