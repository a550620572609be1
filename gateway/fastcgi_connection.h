// One connection from the web server to a FastCGI worker. Reads a request's
// records, answers what concerns the connection itself (GET_VALUES, other
// roles, a second request while one is open, ABORT_REQUEST), and writes the
// response's STDOUT and END_REQUEST records. One request at a time.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>

#include "gateway/fastcgi_records.h"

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
  // While idle, signals not blocked by idle_mask end the wait, and so does,
  // once a request was served here, a connection waiting on listener (-1:
  // none), so that no server's new connection waits behind this idle one.
  TFastCGIConnection(int fd, std::chrono::milliseconds request_wait, const sigset_t* idle_mask,
                     int listener = -1);
  ~TFastCGIConnection();
  TFastCGIConnection(const TFastCGIConnection&) = delete;
  TFastCGIConnection& operator=(const TFastCGIConnection&) = delete;

  enum class Next { kRequest, kEnded, kInterrupted, kListenerReady };
  // Reads up to the end of the next request's PARAMS. kEnded: the
  // connection is over (closed by the server, broken, timed out, malformed,
  // or the last request did not ask to keep it). kInterrupted: a signal
  // came while no request had begun; kListenerReady: the listener has a
  // connection waiting while no request had begun. After either the
  // connection stays usable, its idle time still running.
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
  // Ends the request: the end of STDOUT and END_REQUEST with application
  // status 0, in one write with what is still buffered. Then reads and
  // drops what the server still sends of the request, up to the end of its
  // STDIN (within kDrainTime and kDrainBytes), so that a server still
  // writing the request never meets a closed socket. Closes the connection
  // unless the server asked to keep it.
  void EndRequest();

  // The bounds of that drain.
  static constexpr std::chrono::milliseconds kDrainTime{1000};
  static constexpr size_t kDrainBytes = 64 << 20;

  bool IsOpen() const noexcept { return fd_ >= 0; }
  // False once the request was aborted or the connection broke: what the
  // request still writes reaches no one.
  bool CanAnswer() const noexcept { return fd_ >= 0 && !aborted_ && request_id_ != 0; }

 private:
  enum class Wait { kIdle, kRequest };
  bool Fill(Wait wait);
  bool NextRecord(fastcgi::RecordHeader& header, std::string_view& content, Wait wait);
  void AnswerManagementRecord(const fastcgi::RecordHeader& header, std::string_view content);
  void DrainRequest();
  void Send(std::string_view bytes);
  void Flush();
  void Close() noexcept;

  int fd_;
  int listener_;
  std::chrono::milliseconds request_wait_;
  const sigset_t* idle_mask_;
  Clock::time_point idle_deadline_;    // while no request is in flight
  Clock::time_point deadline_;         // what reads wait for at most
  Clock::time_point answer_deadline_;  // what writes wait for at most
  bool interrupted_ = false;
  bool listener_ready_ = false;
  bool kept_after_request_ = false;  // a request was served on the connection

  std::string in_;
  size_t in_at_ = 0;

  uint16_t request_id_ = 0;  // 0: no request open
  bool keep_connection_ = false;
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
