#include "gateway/fastcgi_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/environment.h"
#include "platform/exceptions.h"

namespace kupec {
namespace {

using namespace fastcgi;

// More PARAMS than this ends the connection. A server passes the request's
// variables and header lines; its own header limits keep them far below.
constexpr size_t kMostParamsBytes = 1 << 20;
// Buffered STDOUT goes out once it reaches this much; a page below it goes
// out in one write together with the request's end.
constexpr size_t kStdoutFlushBytes = 256 * 1024;
// A buffer kept between requests at most this large; a larger one, grown by
// one large answer, is given back.
constexpr size_t kKeptBufferBytes = 1 << 20;

void ShrinkKept(std::string& buffer) {
  buffer.clear();
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}

}  // namespace

TFastCGIConnection::TFastCGIConnection(int fd, std::chrono::milliseconds request_wait)
    : fd_(fd),
      request_wait_(request_wait),
      idle_deadline_(Clock::now() + request_wait),
      deadline_(idle_deadline_),
      answer_deadline_(idle_deadline_) {}

TFastCGIConnection::~TFastCGIConnection() {
  Close();
}

void TFastCGIConnection::Close() noexcept {
  fd_.Close();
}

// Reads what has arrived into in_. While a request arrives, waits for more
// at most until the deadline; while idle, never waits. False when the
// connection is over, or idle with nothing more to read (idle_).
bool TFastCGIConnection::Fill(Wait wait) {
  if (!fd_.IsOpen()) return false;
  if (in_at_ > 0) {
    in_.erase(0, in_at_);
    in_at_ = 0;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Close();
      return false;
    }
    if (errno == EINTR) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      Close();
      return false;
    }
    if (wait == Wait::kIdle) {
      idle_ = true;
      return false;
    }
    pollfd ready{fd_.Get(), POLLIN, 0};
    const int polled =
        ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (polled < 0 && errno != EINTR) {
      Close();
      return false;
    }
  }
}

bool TFastCGIConnection::HasWholeRecord() const noexcept {
  const std::string_view rest = std::string_view(in_).substr(in_at_);
  return rest.size() >= kHeaderLength &&
         rest.size() >= kHeaderLength + DecodeHeader(rest).BodyLength();
}

bool TFastCGIConnection::NextRecord(RecordHeader& header, std::string_view& content, Wait wait) {
  while (in_.size() - in_at_ < kHeaderLength) {
    if (!Fill(wait)) return false;
  }
  header = DecodeHeader(std::string_view(in_).substr(in_at_));
  if (header.version != kVersion) {
    Close();
    return false;
  }
  while (in_.size() - in_at_ < kHeaderLength + header.BodyLength()) {
    if (!Fill(wait)) return false;
  }
  content = std::string_view(in_).substr(in_at_ + kHeaderLength, header.content_length);
  in_at_ += kHeaderLength + header.BodyLength();
  return true;
}

void TFastCGIConnection::AnswerManagementRecord(const RecordHeader& header,
                                                std::string_view content) {
  if (header.type == kGetValues) {
    Send(GetValuesResult(content));
    return;
  }
  const char body[8] = {static_cast<char>(header.type)};
  std::string record;
  AppendRecord(record, kUnknownType, kManagementId, std::string_view(body, sizeof body));
  Send(record);
}

TFastCGIConnection::Next TFastCGIConnection::ReadRequestStart() {
  request_id_ = 0;
  aborted_ = false;
  stdin_ended_ = false;
  ShrinkKept(params_stream_);
  ShrinkKept(stdin_rest_);
  stdin_rest_at_ = 0;
  idle_ = false;
  deadline_ = idle_deadline_;
  for (;;) {
    RecordHeader header;
    std::string_view content;
    const Wait wait = request_id_ == 0 ? Wait::kIdle : Wait::kRequest;
    if (!NextRecord(header, content, wait)) {
      if (fd_.IsOpen() && idle_) return Next::kIdle;
      Close();
      return Next::kEnded;
    }
    if (header.request_id == kManagementId) {
      AnswerManagementRecord(header, content);
      continue;
    }
    if (header.type == kBeginRequest) {
      BeginRequestBody body;
      if (!DecodeBeginRequest(content, body)) break;
      if (request_id_ != 0) {
        // One request at a time on a connection.
        std::string refusal;
        AppendEndRequest(refusal, header.request_id, 0, kCantMultiplexConnection);
        Send(refusal);
        continue;
      }
      if (body.role != kResponderRole) {
        std::string refusal;
        AppendEndRequest(refusal, header.request_id, 0, kUnknownRole);
        Send(refusal);
        if ((body.flags & kKeepConnection) == 0) break;
        continue;
      }
      request_id_ = header.request_id;
      keep_connection_ = (body.flags & kKeepConnection) != 0;
      // The request's own time runs from its beginning.
      deadline_ = Clock::now() + request_wait_;
      continue;
    }
    // Records of a request that is over, or that was refused.
    if (header.request_id != request_id_) continue;
    if (header.type == kAbortRequest) {
      std::string end;
      AppendEndRequest(end, request_id_, 0, kRequestComplete);
      Send(end);
      if (!keep_connection_) break;
      request_id_ = 0;
      params_stream_.clear();
      deadline_ = idle_deadline_;
      continue;
    }
    if (header.type != kParams) break;
    if (content.empty()) {
      // Checked whole once, so that a look-up later needs no error path.
      if (!ForEachNameValuePair(params_stream_, [](std::string_view, std::string_view) {})) break;
      answer_deadline_ = Clock::now() + request_wait_;
      return Next::kRequest;
    }
    if (params_stream_.size() + content.size() > kMostParamsBytes) break;
    params_stream_.append(content);
  }
  // A malformed record, or a server that asked to close.
  Close();
  return Next::kEnded;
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
  while (stdin_rest_at_ >= stdin_rest_.size()) {
    if (stdin_ended_) return 0;
    RecordHeader header;
    std::string_view content;
    if (request_id_ == 0 || !NextRecord(header, content, Wait::kRequest)) {
      throw EReadError("Request body cut off");
    }
    if (header.request_id == kManagementId) {
      AnswerManagementRecord(header, content);
      continue;
    }
    if (header.type == kBeginRequest && header.request_id != request_id_) {
      std::string refusal;
      AppendEndRequest(refusal, header.request_id, 0, kCantMultiplexConnection);
      Send(refusal);
      continue;
    }
    if (header.request_id != request_id_) continue;
    if (header.type == kAbortRequest) {
      aborted_ = true;
      throw EReadError("Request aborted");
    }
    if (header.type != kStdin) {
      Close();
      throw EReadError("Request body cut off");
    }
    if (content.empty()) {
      stdin_ended_ = true;
      return 0;
    }
    stdin_rest_.assign(content);
    stdin_rest_at_ = 0;
  }
  const size_t n = std::min(static_cast<size_t>(count), stdin_rest_.size() - stdin_rest_at_);
  std::memcpy(buffer, stdin_rest_.data() + stdin_rest_at_, n);
  stdin_rest_at_ += n;
  return static_cast<long>(n);
}

void TFastCGIConnection::WriteStdout(std::string_view bytes) {
  if (aborted_ || !fd_.IsOpen() || request_id_ == 0) return;
  AppendStreamRecords(out_, kStdout, request_id_, bytes);
  if (out_.size() >= kStdoutFlushBytes) Flush();
}

void TFastCGIConnection::WriteStderr(std::string_view bytes) {
  if (aborted_ || !fd_.IsOpen() || request_id_ == 0 || bytes.empty()) return;
  AppendStreamRecords(out_, kStderr, request_id_, bytes);
  stderr_written_ = true;
}

void TFastCGIConnection::EndRequest() {
  if (request_id_ != 0 && fd_.IsOpen()) {
    if (!aborted_ && stderr_written_) AppendRecord(out_, kStderr, request_id_, {});
    if (!aborted_) AppendRecord(out_, kStdout, request_id_, {});
    AppendEndRequest(out_, request_id_, 0, kRequestComplete);
    Flush();
    if (!aborted_) DrainRequest();
  }
  request_id_ = 0;
  ended_a_request_ = true;
  stderr_written_ = false;
  ShrinkKept(out_);
  idle_deadline_ = Clock::now() + request_wait_;
  if (!keep_connection_) {
    // Nothing more will be written; the server sees the end at once.
    if (fd_.IsOpen()) ::shutdown(fd_.Get(), SHUT_WR);
    Close();
  }
}

void TFastCGIConnection::DrainRequest() {
  deadline_ = std::min(deadline_, Clock::now() + kDrainTime);
  size_t dropped = 0;
  while (!stdin_ended_ && fd_.IsOpen()) {
    RecordHeader header;
    std::string_view content;
    if (!NextRecord(header, content, Wait::kRequest)) return;
    if (header.request_id == kManagementId) {
      AnswerManagementRecord(header, content);
      continue;
    }
    if (header.request_id != request_id_) continue;
    if (header.type == kAbortRequest) return;
    if (header.type != kStdin) {
      Close();
      return;
    }
    stdin_ended_ = content.empty();
    dropped += content.size();
    if (dropped > kDrainBytes) {
      Close();
      return;
    }
  }
}

void TFastCGIConnection::Flush() {
  Send(out_);
  out_.clear();
}

void TFastCGIConnection::Send(std::string_view bytes) {
  // An answer to a request must be taken by its deadline; one to a
  // management record within the connection's idle time.
  const Clock::time_point deadline = request_id_ != 0 ? answer_deadline_ : deadline_;
  while (!bytes.empty() && fd_.IsOpen()) {
    const ssize_t n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left.count() > 0) {
      pollfd ready{fd_.Get(), POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) >= 0 ||
          errno == EINTR) {
        continue;
      }
    }
    // The server went away or stopped reading: this connection is over.
    Close();
    return;
  }
}

}  // namespace kupec
