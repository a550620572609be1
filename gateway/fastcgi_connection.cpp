#include "gateway/fastcgi_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/environment.h"
#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "web/operator_settings.h"

namespace kupec {
namespace {

using namespace fastcgi;

// More PARAMS than this ends the connection. A server passes the request's
// variables and header lines; its own header limits keep them far below.
constexpr size_t kMostParamsBytes = 1 << 20;
// The largest record: what the read buffer holds at most.
constexpr size_t kMostRecordBytes = kHeaderLength + 65535 + 255;
// One read takes at most this much, so that a connection between records
// holds little.
constexpr size_t kReadStep = 16 * 1024;
// Reads of one connection in one turn, so that a fast sender does not keep
// the worker from the others.
constexpr int kMostReadsPerTurn = 16;
// Buffered STDOUT is offered to the server once it reaches this much; a
// page below it goes out in one write together with the request's end.
constexpr size_t kStdoutFlushBytes = 256 * 1024;
// Answers to management records the server has not taken, beyond which its
// records are no longer read until it takes them.
constexpr size_t kMostUnsentAnswers = 16 * 1024;
// A buffer kept between requests at most this large; a larger one is given
// back, so that an idle connection costs little.
constexpr size_t kKeptBufferBytes = 4096;

void Release(std::string& buffer) {
  buffer.clear();
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}

// The body bytes the shop reads of a request: CONTENT_LENGTH, unless it is
// more than the body limit, which the shop refuses before reading a byte.
size_t WantedBody(std::string_view content_length, std::string_view body_limit) {
  int32_t length = 0;
  if (!TryStrToInt(content_length, length) || length <= 0) return 0;
  try {
    if (length > LimitFromText(kBodyLimitSetting, body_limit, kDefaultBodyLimit)) return 0;
  } catch (const Exception&) {
    // The shop meets the same setting when it serves the request, and
    // refuses it with this error (logged there) before it reads the body.
    return 0;
  }
  return static_cast<size_t>(length);
}

}  // namespace

TFastCGIConnection::TFastCGIConnection(int fd, std::chrono::milliseconds request_wait)
    : fd_(fd),
      request_wait_(request_wait),
      idle_deadline_(Clock::now() + request_wait),
      request_deadline_(idle_deadline_),
      answer_deadline_(idle_deadline_),
      drain_deadline_(idle_deadline_),
      last_progress_(Clock::now()),
      out_limit_(kMostUnsentAnswers) {}

TFastCGIConnection::~TFastCGIConnection() {
  Close();
}

void TFastCGIConnection::Close() noexcept {
  fd_.Close();
}

short TFastCGIConnection::WantedEvents() const noexcept {
  if (!fd_.IsOpen()) return 0;
  short events = out_at_ < out_.size() ? POLLOUT : 0;
  switch (phase_) {
    case Phase::kIdle:
    case Phase::kArriving:
    case Phase::kAnswering:
      if (ReadsRecords() && !peer_ended_) events |= POLLIN;
      break;
    case Phase::kWhole:
      break;
    case Phase::kClosing:
      if (shut_) events |= POLLIN;
      break;
  }
  return events;
}

TFastCGIConnection::Clock::time_point TFastCGIConnection::Deadline() const noexcept {
  if (!fd_.IsOpen()) return Clock::time_point::max();
  switch (phase_) {
    case Phase::kIdle:
      return idle_deadline_;
    case Phase::kArriving:
      return request_deadline_;
    case Phase::kWhole:
      return Clock::time_point::max();
    case Phase::kAnswering:
      return out_at_ < out_.size() ? answer_deadline_ : drain_deadline_;
    case Phase::kClosing:
      return shut_ ? drain_deadline_ : answer_deadline_;
  }
  return Clock::time_point::max();
}

bool TFastCGIConnection::WaitsForNextRequest() const noexcept {
  return phase_ == Phase::kIdle && ended_a_request_ && in_.empty() && out_at_ >= out_.size();
}

void TFastCGIConnection::Advance() {
  if (!fd_.IsOpen()) return;
  if (Clock::now() >= Deadline()) {
    Close();
    return;
  }
  SendBuffered();
  HandleRecords();
  for (int reads = 0; reads < kMostReadsPerTurn && (WantedEvents() & POLLIN) != 0; ++reads) {
    if (phase_ == Phase::kClosing) {
      DiscardToEnd();
      break;
    }
    if (!ReadArrived()) break;
    HandleRecords();
  }
  SendBuffered();
  MoveOn();
}

// Reads what has arrived into in_, never more than one whole record holds.
// True when bytes came; false when none waits now or the connection ended.
bool TFastCGIConnection::ReadArrived() {
  if (in_.size() >= kMostRecordBytes) return false;
  const size_t had = in_.size();
  const size_t room = std::min(kReadStep, kMostRecordBytes - had);
  in_.resize(had + room);
  ssize_t n;
  do {
    n = ::recv(fd_.Get(), in_.data() + had, room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  in_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0) {
    last_progress_ = Clock::now();
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n == 0 && (phase_ == Phase::kWhole || phase_ == Phase::kAnswering)) {
    // The server sent all it will; it still reads the answer.
    peer_ended_ = true;
    return false;
  }
  // Closed or broken before a request arrived whole: nothing to answer.
  Close();
  return false;
}

bool TFastCGIConnection::ReadsRecords() const noexcept {
  if (!fd_.IsOpen() || out_.size() >= out_limit_) return false;
  // Once an answered request's records are over, what follows is the next
  // request's, taken once the answer has gone.
  return phase_ == Phase::kIdle || phase_ == Phase::kArriving ||
         (phase_ == Phase::kAnswering && !stdin_ended_);
}

// Takes the whole records in in_ as far as the phase reads records.
void TFastCGIConnection::HandleRecords() {
  size_t at = 0;
  while (ReadsRecords() && in_.size() - at >= kHeaderLength) {
    const RecordHeader header = DecodeHeader(std::string_view(in_).substr(at));
    if (header.version != kVersion) {
      Close();
      return;
    }
    if (in_.size() - at < kHeaderLength + header.BodyLength()) break;
    const std::string_view content =
        std::string_view(in_).substr(at + kHeaderLength, header.content_length);
    at += kHeaderLength + header.BodyLength();
    HandleRecord(header, content);
  }
  if (!fd_.IsOpen()) return;
  in_.erase(0, at);
  if (in_.empty()) Release(in_);
}

void TFastCGIConnection::HandleRecord(const RecordHeader& header, std::string_view content) {
  if (header.request_id == kManagementId) {
    AnswerManagementRecord(header, content);
    return;
  }
  if (header.type == kBeginRequest) {
    BeginRequestBody body;
    if (!DecodeBeginRequest(content, body)) {
      Close();
      return;
    }
    if (phase_ != Phase::kIdle) {
      // One request at a time on a connection.
      AppendEndRequest(out_, header.request_id, 0, kCantMultiplexConnection);
      return;
    }
    if (body.role != kResponderRole) {
      AppendEndRequest(out_, header.request_id, 0, kUnknownRole);
      if ((body.flags & kKeepConnection) == 0) StartClosing(idle_deadline_);
      return;
    }
    request_id_ = header.request_id;
    keep_connection_ = (body.flags & kKeepConnection) != 0 && !close_after_answer_;
    params_ended_ = false;
    stdin_ended_ = false;
    wanted_body_ = 0;
    drained_ = 0;
    phase_ = Phase::kArriving;
    // The request's own time runs from its beginning.
    request_deadline_ = Clock::now() + request_wait_;
    return;
  }
  // Records of a request that is over, or that was refused.
  if (header.request_id != request_id_ || phase_ == Phase::kIdle) return;
  if (phase_ == Phase::kAnswering) {
    DropAnsweredRecord(header, content);
  } else {
    GatherRequestRecord(header, content);
  }
}

void TFastCGIConnection::GatherRequestRecord(const RecordHeader& header, std::string_view content) {
  if (header.type == kAbortRequest) {
    AppendEndRequest(out_, request_id_, 0, kRequestComplete);
    request_id_ = 0;
    Release(params_stream_);
    Release(body_);
    if (keep_connection_) {
      // Back to idle; the idle time runs on from before the request.
      phase_ = Phase::kIdle;
    } else {
      StartClosing(request_deadline_);
    }
    return;
  }
  if (header.type == kParams && !params_ended_) {
    if (content.empty()) {
      // Checked whole once, so that a look-up later needs no error path.
      if (!ForEachNameValuePair(params_stream_, [](std::string_view, std::string_view) {})) {
        Close();
        return;
      }
      params_ended_ = true;
      std::string body_limit = Param(kBodyLimitSetting);
      if (body_limit.empty()) body_limit = EnvironmentValue(kBodyLimitSetting);
      wanted_body_ = WantedBody(Param("CONTENT_LENGTH"), body_limit);
    } else if (params_stream_.size() + content.size() > kMostParamsBytes) {
      Close();
      return;
    } else {
      params_stream_.append(content);
    }
  } else if (header.type == kStdin && params_ended_) {
    stdin_ended_ = content.empty();
    // What the shop does not read is dropped as it comes.
    body_.append(content.substr(0, wanted_body_ - std::min(wanted_body_, body_.size())));
  } else {
    // A malformed request: no way to answer it.
    Close();
    return;
  }
  if (params_ended_ && (stdin_ended_ || body_.size() >= wanted_body_)) {
    phase_ = Phase::kWhole;
    body_at_ = 0;
    answer_deadline_ = Clock::now() + request_wait_;
  }
}

void TFastCGIConnection::DropAnsweredRecord(const RecordHeader& header, std::string_view content) {
  if (header.type == kAbortRequest || (header.type == kStdin && content.empty())) {
    stdin_ended_ = true;
    return;
  }
  if (header.type != kStdin) {
    Close();
    return;
  }
  drained_ += content.size();
  if (drained_ > kDrainBytes) Close();
}

void TFastCGIConnection::AnswerManagementRecord(const RecordHeader& header,
                                                std::string_view content) {
  if (header.type == kGetValues) {
    out_.append(GetValuesResult(content, kMostWorkerConnections));
    return;
  }
  const char body[8] = {static_cast<char>(header.type)};
  AppendRecord(out_, kUnknownType, kManagementId, std::string_view(body, sizeof body));
}

std::string TFastCGIConnection::Param(std::string_view name) const {
  if (name.empty() || name.find('=') != std::string_view::npos) return {};
  const bool joined = name == "HTTP_COOKIE";
  std::string value;
  bool found = false;
  ForEachNameValuePair(params_stream_, [&](std::string_view param_name, std::string_view sent) {
    if (param_name != name || (found && !joined)) return;
    // What a process environment could hold: no zero byte.
    sent = sent.substr(0, sent.find('\0'));
    if (found) value.append("; ");
    value.append(sent);
    found = true;
  });
  // The limit every environment look-up applies.
  if (value.size() > kEnvironmentValueLimit) value.resize(kEnvironmentValueLimit);
  return value;
}

long TFastCGIConnection::ReadStdin(char* buffer, long count) {
  if (count <= 0) return 0;
  if (body_at_ >= body_.size()) {
    if (stdin_ended_) return 0;
    // More than CONTENT_LENGTH: the request gives no more.
    throw EReadError("Request body cut off");
  }
  const size_t n = std::min(static_cast<size_t>(count), body_.size() - body_at_);
  std::memcpy(buffer, body_.data() + body_at_, n);
  body_at_ += n;
  return static_cast<long>(n);
}

void TFastCGIConnection::WriteStdout(std::string_view bytes) {
  if (!fd_.IsOpen() || request_id_ == 0) return;
  AppendStreamRecords(out_, kStdout, request_id_, bytes);
  if (out_.size() - out_at_ > kMostBufferedAnswer) {
    Close();
    return;
  }
  if (out_.size() - out_at_ >= kStdoutFlushBytes) SendBuffered();
}

void TFastCGIConnection::WriteStderr(std::string_view bytes) {
  if (!fd_.IsOpen() || request_id_ == 0 || bytes.empty()) return;
  AppendStreamRecords(out_, kStderr, request_id_, bytes);
  stderr_written_ = true;
}

void TFastCGIConnection::EndRequest() {
  if (!fd_.IsOpen() || phase_ != Phase::kWhole) return;
  if (stderr_written_) AppendRecord(out_, kStderr, request_id_, {});
  stderr_written_ = false;
  AppendRecord(out_, kStdout, request_id_, {});
  AppendEndRequest(out_, request_id_, 0, kRequestComplete);
  Release(params_stream_);
  Release(body_);
  phase_ = Phase::kAnswering;
  drain_deadline_ = Clock::time_point::max();
  // The rest of the request is read while the answer goes out; answers to
  // management records meanwhile come after it.
  out_limit_ = out_.size() + kMostUnsentAnswers;
  Advance();
}

void TFastCGIConnection::SendBuffered() {
  while (fd_.IsOpen() && out_at_ < out_.size()) {
    const ssize_t n = ::send(fd_.Get(), out_.data() + out_at_, out_.size() - out_at_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_at_ += static_cast<size_t>(n);
      last_progress_ = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The server went away: this connection is over.
    Close();
    return;
  }
  if (out_at_ == 0) return;
  out_at_ = 0;
  Release(out_);
  out_limit_ = kMostUnsentAnswers;
  if (phase_ == Phase::kAnswering && drain_deadline_ == Clock::time_point::max()) {
    drain_deadline_ = Clock::now() + kDrainTime;
  }
}

// After the answer went out and the request's last records came: the next
// request, or the connection's clean end.
void TFastCGIConnection::MoveOn() {
  if (!fd_.IsOpen() || out_at_ < out_.size()) return;
  if (phase_ == Phase::kAnswering && (stdin_ended_ || peer_ended_)) {
    request_id_ = 0;
    ended_a_request_ = true;
    if (keep_connection_ && !peer_ended_) {
      phase_ = Phase::kIdle;
      idle_deadline_ = Clock::now() + request_wait_;
      // A request the server sent on already waits in what was read.
      HandleRecords();
      return;
    }
    StartClosing(answer_deadline_);
  }
  if (phase_ == Phase::kClosing && !shut_) {
    // Nothing more will be written; the server sees the end at once.
    ::shutdown(fd_.Get(), SHUT_WR);
    shut_ = true;
    drain_deadline_ = Clock::now() + kDrainTime;
    Release(in_);
    if (peer_ended_) {
      Close();
      return;
    }
    DiscardToEnd();
  }
}

void TFastCGIConnection::StartClosing(Clock::time_point send_deadline) {
  phase_ = Phase::kClosing;
  answer_deadline_ = send_deadline;
}

// Reads and drops what the server still sends until its end of file, when
// the connection closes: a close with unread bytes would reset the
// connection and could destroy the answer before the server reads it.
void TFastCGIConnection::DiscardToEnd() {
  char buffer[kReadStep];
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      drained_ += static_cast<size_t>(n);
      if (drained_ > kDrainBytes) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;
  }
  Close();
}

}  // namespace kupec
