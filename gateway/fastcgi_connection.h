// One connection from the web server to a FastCGI worker. Reads a request's
// records, answers what concerns the connection itself (GET_VALUES, other
// roles, a second request while one is open, ABORT_REQUEST), and writes the
// response's STDOUT and END_REQUEST records. One request at a time.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/fastcgi_records.h"

namespace kupec {

class TFastCGIConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the connected socket over. A request must arrive whole (its
  // records up to the end of its PARAMS, and its body) within request_wait
  // of its first byte; a connection idle for request_wait is closed. While
  // idle, signals not blocked by idle_mask end the wait.
  TFastCGIConnection(int fd, std::chrono::milliseconds request_wait, const sigset_t* idle_mask);
  ~TFastCGIConnection();
  TFastCGIConnection(const TFastCGIConnection&) = delete;
  TFastCGIConnection& operator=(const TFastCGIConnection&) = delete;

  enum class Next { kRequest, kEnded, kInterrupted };
  // Reads up to the end of the next request's PARAMS. kEnded: the
  // connection is over (closed by the server, broken, timed out, malformed,
  // or the last request did not ask to keep it). kInterrupted: a signal
  // came while no request had begun; the connection stays usable.
  Next ReadRequestStart();

  // The request's PARAMS value of that name: the first one sent, cut at a
  // zero byte and to the environment's value limit, as a CGI program would
  // find it in its environment. Empty when it was not sent.
  std::string Param(std::string_view name) const;
  // Up to count bytes of the body; 0 at its end. Raises EReadError when the
  // body is cut off: the connection broke or timed out, or the server
  // aborted the request.
  long ReadStdin(char* buffer, long count);
  // Buffered as STDOUT records; dropped once the request is aborted or the
  // connection broke, since no one reads them any more.
  void WriteStdout(std::string_view bytes);
  // Ends the request: the end of STDOUT and END_REQUEST with application
  // status 0, in one write with what is still buffered. Closes the
  // connection unless the server asked to keep it.
  void EndRequest();

  bool IsOpen() const noexcept { return fd_ >= 0; }
  // False once the request was aborted or the connection broke: what the
  // request still writes reaches no one.
  bool CanAnswer() const noexcept { return fd_ >= 0 && !aborted_ && request_id_ != 0; }

 private:
  enum class Wait { kIdle, kRequest };
  bool Fill(Wait wait);
  bool NextRecord(fastcgi::RecordHeader& header, std::string_view& content, Wait wait);
  void AnswerManagementRecord(const fastcgi::RecordHeader& header, std::string_view content);
  bool ParseParams();
  void Send(std::string_view bytes);
  void Flush();
  void Close() noexcept;

  int fd_;
  std::chrono::milliseconds request_wait_;
  const sigset_t* idle_mask_;
  Clock::time_point deadline_;
  bool interrupted_ = false;

  std::string in_;
  size_t in_at_ = 0;

  uint16_t request_id_ = 0;  // 0: no request open
  bool keep_connection_ = false;
  bool aborted_ = false;
  bool stdin_ended_ = false;
  std::string params_stream_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string stdin_rest_;
  size_t stdin_rest_at_ = 0;
  std::string out_;
};

}  // namespace kupec
