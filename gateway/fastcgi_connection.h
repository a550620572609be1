// One connection from the web server to a FastCGI worker, driven without
// ever blocking: what has arrived is read and sorted into records, what
// concerns the connection itself (GET_VALUES, other roles, a second request
// while one is open, ABORT_REQUEST) is answered, a request is gathered until
// it has arrived whole, and its answer is written as far as the server takes
// it. The worker watches every connection it holds and moves each on when it
// is ready, so that no peer holds another. One request at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "gateway/fastcgi_records.h"
#include "platform/file_handle.h"

namespace kupec {

// The connections one worker holds at once; it is what FCGI_GET_VALUES tells
// a server it may open.
constexpr size_t kMostWorkerConnections = 64;

class TFastCGIConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the connected socket over. Every wait is bounded by request_wait:
  // - a connection with no request in flight is closed request_wait after
  //   it was accepted or its last request ended, whatever management
  //   records, refused or aborted requests it carries meanwhile;
  // - a request must arrive whole (its records up to the end of its PARAMS,
  //   and its body up to CONTENT_LENGTH and the body limit) within
  //   request_wait of its BEGIN_REQUEST; records of other requests do not
  //   extend that;
  // - the server must take the whole answer within request_wait of the
  //   request's arrival.
  // After the answer, what the server still sends of the request is read
  // and dropped (within kDrainTime and kDrainBytes).
  TFastCGIConnection(int fd, std::chrono::milliseconds request_wait);
  ~TFastCGIConnection();
  TFastCGIConnection(const TFastCGIConnection&) = delete;
  TFastCGIConnection& operator=(const TFastCGIConnection&) = delete;

  // The poll events the connection waits for now (POLLIN, POLLOUT, both or
  // none).
  short WantedEvents() const noexcept;
  // When the connection is closed unless it moves on; max() when it waits
  // for no one but the worker (a whole request not yet served).
  Clock::time_point Deadline() const noexcept;
  // Reads what has arrived and writes what the server takes, without
  // waiting; closes the connection once it is over or past its deadline.
  void Advance();

  // A request has arrived whole and waits to be served.
  bool HasWholeRequest() const noexcept { return phase_ == Phase::kWhole; }
  // True once a request ended on it and the next has not begun, nothing
  // read or to write: a server that keeps the connection may never send
  // another.
  bool WaitsForNextRequest() const noexcept;
  // When bytes last went either way (or the connection was accepted).
  Clock::time_point LastProgress() const noexcept { return last_progress_; }
  // Answers the request that is served from now on and every later one
  // with the connection's end, whatever the server asked: the worker ends.
  void CloseAfterAnswer() noexcept {
    close_after_answer_ = true;
    keep_connection_ = false;
  }

  // The request's PARAMS value of that name: the first one sent, cut at a
  // zero byte and to the environment's value limit, as a CGI program would
  // find it in its environment. Empty when it was not sent. HTTP_COOKIE
  // sent more than once is joined with "; ", as a server joins Cookie lines.
  std::string Param(std::string_view name) const;
  // Up to count bytes of the body that arrived; 0 at its end. Raises
  // EReadError when the body is cut off: the server ended STDIN short of
  // what the shop reads.
  long ReadStdin(char* buffer, long count);
  // Buffered as STDOUT records, and sent as far as the server takes them
  // without waiting; dropped once the connection broke, since no one reads
  // them any more.
  void WriteStdout(std::string_view bytes);
  // A line for the server's error log, as STDERR records of the request
  // (nginx and Apache file them there); dropped like WriteStdout's bytes.
  void WriteStderr(std::string_view bytes);
  // Ends the request: the end of STDERR when it was written, the end of
  // STDOUT and END_REQUEST with application status 0 after what is still
  // buffered, sent as far as the server takes
  // them. The rest goes out as the server reads, and then the connection
  // waits for the next request or, unless the server asked to keep it,
  // closes cleanly: its side shut, the server's last bytes read up to its
  // end (within kDrainTime), so that a server still writing never meets a
  // reset.
  void EndRequest();

  // The bounds of what is read and dropped after an answer.
  static constexpr std::chrono::milliseconds kDrainTime{1000};
  static constexpr size_t kDrainBytes = 64 << 20;
  // An answer larger than this that the server has not taken ends the
  // connection: a worker never holds more for one slow reader.
  static constexpr size_t kMostBufferedAnswer = 64 << 20;

  bool IsOpen() const noexcept { return fd_.IsOpen(); }
  int Fd() const noexcept { return fd_.Get(); }
  // False once the connection broke: what the request still writes reaches
  // no one.
  bool CanAnswer() const noexcept { return fd_.IsOpen() && request_id_ != 0; }
  // Ends the connection at once.
  void Close() noexcept;

 private:
  enum class Phase {
    kIdle,       // no request: waiting for BEGIN_REQUEST
    kArriving,   // a request's PARAMS and body arrive
    kWhole,      // the request arrived whole; the worker serves it
    kAnswering,  // the answer goes out; the rest of the request is dropped
    kClosing,    // our side shut; reading the server's last bytes to its end
  };

  bool ReadsRecords() const noexcept;
  bool ReadArrived();
  void HandleRecords();
  void HandleRecord(const fastcgi::RecordHeader& header, std::string_view content);
  void GatherRequestRecord(const fastcgi::RecordHeader& header, std::string_view content);
  void DropAnsweredRecord(const fastcgi::RecordHeader& header, std::string_view content);
  void AnswerManagementRecord(const fastcgi::RecordHeader& header, std::string_view content);
  void SendBuffered();
  void MoveOn();
  void StartClosing(Clock::time_point send_deadline);
  void DiscardToEnd();

  TFileHandle fd_;
  std::chrono::milliseconds request_wait_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point idle_deadline_;     // while no request is in flight
  Clock::time_point request_deadline_;  // the request must arrive whole by then
  Clock::time_point answer_deadline_;   // the server must take the answer by then
  Clock::time_point drain_deadline_;    // after the answer, reading ends by then
  Clock::time_point last_progress_;

  std::string in_;  // read, not yet a whole record

  uint16_t request_id_ = 0;  // 0: no request open
  bool keep_connection_ = false;
  bool close_after_answer_ = false;
  bool ended_a_request_ = false;
  bool stderr_written_ = false;  // the request's STDERR stream is to be ended
  bool peer_ended_ = false;      // the server's end of file came
  bool shut_ = false;            // our side is shut (closing)
  bool params_ended_ = false;
  bool stdin_ended_ = false;
  // Body bytes the shop reads: CONTENT_LENGTH within the body limit.
  size_t wanted_body_ = 0;
  // The request's PARAMS as sent: looked up in place, so that a request's
  // memory stays within a small multiple of what the server sent.
  std::string params_stream_;
  std::string body_;
  size_t body_at_ = 0;
  size_t drained_ = 0;
  std::string out_;
  size_t out_at_ = 0;
  // Records are read while out_ is smaller than this: a server that does
  // not read its answers cannot make the worker pile them up.
  size_t out_limit_;
};

}  // namespace kupec
