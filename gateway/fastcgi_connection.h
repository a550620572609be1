// One connection from the web server to a FastCGI worker. Reads a request's
// records, answers what concerns the connection itself (GET_VALUES, other
// roles, a second request while one is open, ABORT_REQUEST), and writes the
// response's STDOUT and END_REQUEST records. One request at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "gateway/fastcgi_records.h"
#include "platform/file_handle.h"

namespace kupec {

class TFastCGIConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the connected socket over. Every wait is bounded by request_wait:
  // - a connection with no request in flight is closed request_wait after
  //   it was accepted or its last request ended, whatever management
  //   records, refused or aborted requests it carries meanwhile;
  // - a request must arrive whole (its records up to the end of its PARAMS,
  //   and its body) within request_wait of its BEGIN_REQUEST; records of
  //   other requests do not extend that;
  // - the server must take the whole answer within request_wait of the
  //   request's arrival.
  // While no request has begun, nothing waits here: the worker watches its
  // idle connections together.
  TFastCGIConnection(int fd, std::chrono::milliseconds request_wait);
  ~TFastCGIConnection();
  TFastCGIConnection(const TFastCGIConnection&) = delete;
  TFastCGIConnection& operator=(const TFastCGIConnection&) = delete;

  enum class Next { kRequest, kIdle, kEnded };
  // Reads what has arrived, and once a request has begun, up to the end of
  // its PARAMS. kIdle: no request has begun and nothing more has arrived
  // (management records are answered meanwhile); the connection stays
  // usable, its idle time running. kEnded: the connection is over (closed
  // by the server, broken, idle too long, malformed, or the last request
  // did not ask to keep it).
  Next ReadRequestStart();

  // The request's PARAMS value of that name: the first one sent, cut at a
  // zero byte and to the environment's value limit, as a CGI program would
  // find it in its environment. Empty when it was not sent. HTTP_COOKIE
  // sent more than once is joined with "; ", as a server joins Cookie lines.
  std::string Param(std::string_view name) const;
  // Up to count bytes of the body; 0 at its end. Raises EReadError when the
  // body is cut off: the connection broke or timed out, or the server
  // aborted the request.
  long ReadStdin(char* buffer, long count);
  // Buffered as STDOUT records; dropped once the request is aborted or the
  // connection broke, since no one reads them any more.
  void WriteStdout(std::string_view bytes);
  // A line for the server's error log, as STDERR records of the request
  // (nginx and Apache file them there); dropped like WriteStdout's bytes.
  void WriteStderr(std::string_view bytes);
  // Ends the request: the end of STDERR when it was written, the end of
  // STDOUT and END_REQUEST with application status 0, in one write with
  // what is still buffered. Then reads and drops what the server still
  // sends of the request, up to the end of its STDIN (within kDrainTime and
  // kDrainBytes), so that a server still writing the request never meets a
  // closed socket. Closes the connection unless the server asked to keep it.
  void EndRequest();

  // The bounds of that drain.
  static constexpr std::chrono::milliseconds kDrainTime{1000};
  static constexpr size_t kDrainBytes = 64 << 20;

  bool IsOpen() const noexcept { return fd_.IsOpen(); }
  int Fd() const noexcept { return fd_.Get(); }
  // When the connection is closed unless a request begins on it.
  Clock::time_point IdleDeadline() const noexcept { return idle_deadline_; }
  // True when a whole record waits in what was read already, which the
  // socket no longer shows as readable.
  bool HasWholeRecord() const noexcept;
  // False once the request was aborted or the connection broke: what the
  // request still writes reaches no one.
  bool CanAnswer() const noexcept { return fd_.IsOpen() && !aborted_ && request_id_ != 0; }
  // True once a request ended on it and the next has not begun: a server
  // that keeps the connection may never send another.
  bool WaitsForNextRequest() const noexcept {
    return ended_a_request_ && request_id_ == 0 && !HasWholeRecord();
  }

 private:
  enum class Wait { kIdle, kRequest };
  bool Fill(Wait wait);
  bool NextRecord(fastcgi::RecordHeader& header, std::string_view& content, Wait wait);
  void AnswerManagementRecord(const fastcgi::RecordHeader& header, std::string_view content);
  void DrainRequest();
  void Send(std::string_view bytes);
  void Flush();
  void Close() noexcept;

  TFileHandle fd_;
  std::chrono::milliseconds request_wait_;
  Clock::time_point idle_deadline_;    // while no request is in flight
  Clock::time_point deadline_;         // what reads wait for at most
  Clock::time_point answer_deadline_;  // what writes wait for at most
  bool idle_ = false;                  // the last read found nothing more while idle

  std::string in_;
  size_t in_at_ = 0;

  uint16_t request_id_ = 0;  // 0: no request open
  bool keep_connection_ = false;
  bool ended_a_request_ = false;
  bool stderr_written_ = false;  // the request's STDERR stream is to be ended
  bool aborted_ = false;
  bool stdin_ended_ = false;
  // The request's PARAMS as sent: looked up in place, so that a request's
  // memory stays within a small multiple of what the server sent.
  std::string params_stream_;
  std::string stdin_rest_;
  size_t stdin_rest_at_ = 0;
  std::string out_;
};

}  // namespace kupec
