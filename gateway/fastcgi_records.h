// The FastCGI record layer: record headers, the name-value pairs of PARAMS
// and GET_VALUES, and the records a responder writes. Plain functions over
// bytes, so that every reader of untrusted records is one place to test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kupec::fastcgi {

constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderLength = 8;
constexpr size_t kMostContent = 65535;

enum RecordType : uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};

enum ProtocolStatus : uint8_t {
  kRequestComplete = 0,
  kCantMultiplexConnection = 1,
  kOverloaded = 2,
  kUnknownRole = 3,
};

constexpr uint16_t kResponderRole = 1;
constexpr uint8_t kKeepConnection = 1;
// Records with this id are about the connection, not about a request.
constexpr uint16_t kManagementId = 0;

struct RecordHeader {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t request_id = 0;
  uint16_t content_length = 0;
  uint8_t padding_length = 0;

  size_t BodyLength() const noexcept { return size_t{content_length} + padding_length; }
};

// The header in the first kHeaderLength bytes of bytes (which must hold them).
RecordHeader DecodeHeader(std::string_view bytes) noexcept;

struct BeginRequestBody {
  uint16_t role = 0;
  uint8_t flags = 0;
};
// False when the content is not the 8 bytes of a BEGIN_REQUEST body.
bool DecodeBeginRequest(std::string_view content, BeginRequestBody& body) noexcept;

// Calls pair(name, value) for each name-value pair in bytes, in order. False,
// after the pairs before it, when a length runs past the end of bytes.
bool ForEachNameValuePair(std::string_view bytes,
                          const std::function<void(std::string_view, std::string_view)>& pair);

void AppendNameValuePair(std::string& out, std::string_view name, std::string_view value);

// Stream content as records of that type, none longer than the protocol
// allows; no records for empty content. The stream's end is a separate
// record of no content (AppendRecord with an empty text).
void AppendStreamRecords(std::string& out, RecordType type, uint16_t request_id,
                         std::string_view content);
// One record; content must fit one record.
void AppendRecord(std::string& out, RecordType type, uint16_t request_id, std::string_view content);
void AppendEndRequest(std::string& out, uint16_t request_id, uint32_t application_status,
                      ProtocolStatus status);

// The GET_VALUES_RESULT for a GET_VALUES record's content: what a server may
// open against this worker, which holds max_connections connections at once
// with one request open on each, none multiplexed; names it does not know
// are left out, as the protocol asks.
std::string GetValuesResult(std::string_view request_content, size_t max_connections);

}  // namespace kupec::fastcgi
