/*
 * Builds FastCGI records byte by byte, sends them over abstract Unix sockets to worker processes
 * forked here, and decodes what comes back. Name-value pairs become stream content, StreamRecords
 * cuts that into records, and RequestRecords joins the streams into a request. The workers of one
 * object share its listening socket, which is bound and listening before the first fork, so a
 * client can connect while a worker is still starting. Ask and AskRaw open a new connection for
 * each call, and Receive gathers bytes until ParseAnswer can split them.
 */
#include "tests/support/fastcgi_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kupec::testing {
namespace {

// Lengths below 128 take one byte. Longer ones take four, high byte first, with the top bit of the
// first byte set to mark the long form: 300 becomes 0x80 0x00 0x01 0x2C.
void AppendLength(std::string& out, size_t length) {
  if (length < 0x80) {
    out += static_cast<char>(length);
    return;
  }
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>(((length >> shift) & 0xff) | (shift == 24 ? 0x80 : 0));
  }
}

// An abstract Unix socket address: no file in any directory.
sockaddr_un AddressOf(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which is what makes the address abstract, so the name
  // has one byte less to use.
  if (name.size() + 1 > sizeof address.sun_path) throw std::runtime_error("socket name too long");
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // An abstract name is compared over its whole given length. Passing sizeof address would make
  // the trailing zeros part of the name, so bind and connect must both count it this way.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// The process id keeps test programs running side by side apart, the counter the objects within
// one program.
std::string UniqueAddress() {
  static std::atomic<int> next{0};
  return "kupec-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

}  // namespace

// The header is eight bytes: version 1, type, request id, content length, padding length and a
// reserved zero, with two-byte numbers high byte first. Only the low 16 bits of the size fit, so
// 65536 bytes of content would be announced as 0.
std::string Record(uint8_t type, uint16_t request_id, std::string_view content, uint8_t padding) {
  std::string record;
  record += static_cast<char>(1);
  record += static_cast<char>(type);
  record += static_cast<char>(request_id >> 8);
  record += static_cast<char>(request_id & 0xff);
  record += static_cast<char>((content.size() >> 8) & 0xff);
  record += static_cast<char>(content.size() & 0xff);
  record += static_cast<char>(padding);
  record += '\0';
  record.append(content);
  record.append(padding, '\0');
  return record;
}

std::string BeginRequest(uint16_t request_id, uint16_t role, uint8_t flags) {
  // Only three of the eight bytes are given; the language sets the other five to zero, as the
  // reserved part of the body must be.
  const char body[8] = {static_cast<char>(role >> 8), static_cast<char>(role & 0xff),
                        static_cast<char>(flags)};
  return Record(fcgi::kBeginRequest, request_id, std::string_view(body, 8));
}

std::string NameValuePairs(const Variables& pairs) {
  std::string bytes;
  for (const auto& [name, value] : pairs) {
    AppendLength(bytes, name.size());
    AppendLength(bytes, value.size());
    bytes.append(name).append(value);
  }
  return bytes;
}

std::string StreamRecords(uint8_t type, uint16_t request_id, std::string_view content,
                          size_t piece) {
  // 65535 is the largest length the two header bytes can hold. Ten bytes with a piece of 4 give
  // records of 4, 4 and 2, then the empty one.
  if (piece == 0 || piece > 65535) piece = 65535;
  std::string records;
  for (size_t at = 0; at < content.size(); at += piece) {
    records += Record(type, request_id, content.substr(at, piece));
  }
  // An empty record is what ends a stream, so the loop must not produce one in the middle. For
  // empty content this is the only record.
  records += Record(type, request_id, {});
  return records;
}

std::string RequestRecords(uint16_t request_id, const Variables& params, std::string_view body,
                           uint8_t flags, size_t piece) {
  // The piece size applies to the body alone; the parameters go in records as large as possible.
  return BeginRequest(request_id, fcgi::kResponder, flags) +
         StreamRecords(fcgi::kParams, request_id, NameValuePairs(params)) +
         StreamRecords(fcgi::kStdin, request_id, body, piece);
}

FastCGIAnswer ParseAnswer(std::string_view bytes, uint16_t request_id) {
  FastCGIAnswer answer;
  while (!bytes.empty()) {
    if (bytes.size() < 8) {
      answer.malformed = true;
      break;
    }
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    ReceivedRecord record;
    record.type = byte(1);
    record.request_id = static_cast<uint16_t>(byte(2) << 8 | byte(3));
    const size_t length = static_cast<size_t>(byte(4) << 8 | byte(5));
    const size_t padding = byte(6);
    // Parsing stops at the first bad version or at a record that runs past the bytes, since the
    // start of the next one can't be known. The records read before it stay in the answer.
    if (byte(0) != 1 || bytes.size() < 8 + length + padding) {
      answer.malformed = true;
      break;
    }
    record.content = std::string(bytes.substr(8, length));
    bytes.remove_prefix(8 + length + padding);
    // Records of other requests are still listed in records, but leave the joined fields alone.
    if (record.request_id == request_id) {
      if (record.type == fcgi::kStdout) answer.out += record.content;
      if (record.type == fcgi::kStderr) answer.err += record.content;
      if (record.type == fcgi::kEndRequest && record.content.size() == 8) {
        answer.ended = true;
        const auto c = [&](size_t i) {
          return static_cast<uint32_t>(static_cast<uint8_t>(record.content[i]));
        };
        // High byte first: content starting 0, 0, 1, 2 gives 258. The bytes are widened to
        // unsigned 32 bits first, so the shift by 24 can't run into a sign bit.
        answer.app_status = c(0) << 24 | c(1) << 16 | c(2) << 8 | c(3);
        answer.protocol_status = static_cast<uint8_t>(record.content[4]);
      }
    }
    answer.records.push_back(std::move(record));
  }
  return answer;
}

FastCGIConnection::FastCGIConnection(const std::string& address) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  socklen_t length = 0;
  const sockaddr_un to = AddressOf(address, length);
  // A worker that is still starting has its socket already; a full backlog
  // is waited out.
  for (int tries = 0; ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), length) != 0;
       ++tries) {
    // The tries are at least a millisecond apart, so it gives up after some three seconds. Failure
    // to connect doesn't throw: the object is left with fd_ at -1, which IsConnected reports.
    if ((errno != EAGAIN && errno != EINTR) || tries > 3000) {
      Close();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FastCGIConnection::~FastCGIConnection() {
  Close();
}

void FastCGIConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets Close be called again, as the destructor does after an explicit call, without closing a
  // number that may since belong to another file.
  fd_ = -1;
}

bool FastCGIConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test program. One send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

FastCGIAnswer FastCGIConnection::Receive(uint16_t request_id, int wait_ms) {
  bool closed = false;
  char buffer[65536];
  // Each record is looked at once as it arrives, so a long answer costs no
  // more than its bytes; ParseAnswer reads the whole answer at the end.
  size_t scanned = 0;
  bool ended = false;
  bool malformed = false;
  for (;;) {
    while (!ended && !malformed && pending_.size() >= scanned + 8) {
      const auto byte = [&](size_t i) { return static_cast<uint8_t>(pending_[scanned + i]); };
      const size_t content_length = static_cast<size_t>(byte(4) << 8 | byte(5));
      const size_t length = 8 + content_length + byte(6);
      if (byte(0) != 1) malformed = true;
      // The record isn't all here yet, so scanned stays at its header and the next pass looks at
      // it again.
      if (malformed || pending_.size() < scanned + length) break;
      // The same test as in ParseAnswer, so stopping here means that the parsed answer has ended
      // set as well.
      ended = byte(1) == fcgi::kEndRequest && (byte(2) << 8 | byte(3)) == request_id &&
              content_length == 8;
      scanned += length;
    }
    if (ended || fd_ < 0) break;
    pollfd ready{fd_, POLLIN, 0};
    // The wait starts anew for each poll, so wait_ms limits the silence between bytes and not the
    // whole answer.
    const int polled = ::poll(&ready, 1, wait_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      break;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
  FastCGIAnswer answer = ParseAnswer(pending_, request_id);
  // Bytes after the END_REQUEST belong to what comes next on the connection.
  pending_.clear();
  // Stays false after a timeout, which lets a test tell a silent worker from one that hung up.
  answer.closed = closed;
  return answer;
}

FastCGIWorkers::FastCGIWorkers(std::string program, std::string working_directory, int count,
                               Variables environment)
    : program_(std::move(program)),
      working_directory_(std::move(working_directory)),
      environment_(std::move(environment)),
      address_(UniqueAddress()) {
  // Close-on-exec keeps this descriptor out of other programs the test process starts.
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  const sockaddr_un at = AddressOf(address_, length);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&at), length) != 0 ||
      ::listen(listen_fd_, 4096) != 0) {
    throw std::runtime_error("cannot listen on " + address_);
  }
  for (int i = 0; i < count; ++i) Start();
}

FastCGIWorkers::~FastCGIWorkers() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

pid_t FastCGIWorkers::Start() {
  // The texts are built before the fork, because a child forked from a program with several
  // threads should not allocate memory. The pointers are taken once env_texts is complete, as its
  // growth would move the strings.
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : environment_) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string name = program_;
  char* argv[] = {name.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(listen_fd_, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (!error_log_.empty()) {
      const int log = ::open(error_log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) ::dup2(log, 2);
    }
    if (!working_directory_.empty() && ::chdir(working_directory_.c_str()) != 0) _exit(126);
    ::execve(program_.c_str(), argv, envp.data());
    // _exit skips the exit handlers and buffered output the child copied from the test program.
    _exit(127);
  }
  pids_.push_back(pid);
  return pid;
}

int FastCGIWorkers::Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Forgotten once waited for, since the system may give the number to another process and Stop
  // would then signal that one.
  std::erase(pids_, pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int FastCGIWorkers::ReapWithin(pid_t pid, int wait_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::erase(pids_, pid);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -2;
}

// All workers get the signal before the first wait, so they shut down side by side.
std::vector<int> FastCGIWorkers::Stop() {
  for (pid_t pid : pids_) ::kill(pid, SIGTERM);
  std::vector<int> codes;
  // Goes over a copy because Reap erases from pids_.
  for (pid_t pid : std::vector<pid_t>(pids_)) codes.push_back(Reap(pid));
  return codes;
}

FastCGIAnswer FastCGIWorkers::AskRaw(std::string_view bytes, uint16_t request_id, int wait_ms) {
  FastCGIConnection connection(address_);
  // The result of Send is left unchecked, so an answer given before the worker stopped reading is
  // still collected. Without a connection, Receive returns an empty answer at once.
  connection.Send(bytes);
  return connection.Receive(request_id, wait_ms);
}

FastCGIAnswer FastCGIWorkers::Ask(const Variables& params, std::string_view body, size_t piece) {
  FastCGIConnection connection(address_);
  if (piece == 0) {
    connection.Send(RequestRecords(1, params, body));
    return connection.Receive(1);
  }
  // Each piece of the body in a record of its own, a moment apart.
  connection.Send(BeginRequest(1) + StreamRecords(fcgi::kParams, 1, NameValuePairs(params)));
  for (size_t at = 0; at < body.size(); at += piece) {
    connection.Send(Record(fcgi::kStdin, 1, body.substr(at, piece)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Ends the body stream; with an empty body the loop sends nothing and this is the only STDIN
  // record.
  connection.Send(Record(fcgi::kStdin, 1, {}));
  return connection.Receive(1);
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The rest of the line is blanks, a number and a unit; stol skips the blanks and stops at the
    // unit. A process that is gone has no such line and gives -1.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace kupec::testing
