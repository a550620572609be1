/*
 * Decodes record headers, request beginnings and name-value pairs from bytes, and builds the
 * records that answer them. Numbers of several bytes go high byte first in both directions. The
 * appending functions add to the end of the caller's string: long stream content is cut into
 * pieces, and each piece gets its own header. No state is kept between calls.
 */
#include "gateway/fastcgi_records.h"

#include <algorithm>
#include <array>

namespace kupec::fastcgi {
namespace {

// Goes through uint8_t because a plain char may be signed: 0xff would widen to a negative number
// and spoil the shifts and ors that build larger values.
uint8_t Byte(std::string_view bytes, size_t at) noexcept {
  return static_cast<uint8_t>(bytes[at]);
}

// A pair's length: one byte below 128, else four bytes with the top bit set.
bool ReadLength(std::string_view bytes, size_t& at, size_t& length) noexcept {
  if (at >= bytes.size()) return false;
  if ((Byte(bytes, at) & 0x80) == 0) {
    length = Byte(bytes, at++);
    return true;
  }
  // at is below bytes.size() here, so the subtraction cannot wrap.
  if (bytes.size() - at < 4) return false;
  // The top bit only marks the long form and is masked off: the bytes 80 00 01 2c give 300.
  length = (size_t{Byte(bytes, at) & 0x7fu} << 24) | (size_t{Byte(bytes, at + 1)} << 16) |
           (size_t{Byte(bytes, at + 2)} << 8) | Byte(bytes, at + 3);
  at += 4;
  return true;
}

// The inverse of ReadLength: 127 is written as one byte, 128 as 80 00 00 80. Only 31 bits of
// length are kept, so it must be below 2^31.
void AppendLength(std::string& out, size_t length) {
  if (length < 0x80) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(((length >> 24) & 0x7f) | 0x80);
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
}

// Writes only the low 16 bits of content_length. Longer content would be announced too short, and
// the reader would take the remainder for the next header.
void AppendHeader(std::string& out, RecordType type, uint16_t request_id, size_t content_length,
                  uint8_t padding_length) {
  const char header[kHeaderLength] = {
      static_cast<char>(kVersion),
      static_cast<char>(type),
      static_cast<char>(request_id >> 8),
      static_cast<char>(request_id & 0xff),
      static_cast<char>((content_length >> 8) & 0xff),
      static_cast<char>(content_length & 0xff),
      static_cast<char>(padding_length),
      0,
  };
  out.append(header, kHeaderLength);
}

}  // namespace

// Judges nothing: version and type are handed on as they came, and the reserved eighth byte is not
// read.
RecordHeader DecodeHeader(std::string_view bytes) noexcept {
  RecordHeader header;
  header.version = Byte(bytes, 0);
  header.type = Byte(bytes, 1);
  header.request_id = static_cast<uint16_t>((Byte(bytes, 2) << 8) | Byte(bytes, 3));
  header.content_length = static_cast<uint16_t>((Byte(bytes, 4) << 8) | Byte(bytes, 5));
  header.padding_length = Byte(bytes, 6);
  return header;
}

bool DecodeBeginRequest(std::string_view content, BeginRequestBody& body) noexcept {
  if (content.size() != 8) return false;
  body.role = static_cast<uint16_t>((Byte(content, 0) << 8) | Byte(content, 1));
  body.flags = Byte(content, 2);
  return true;
}

bool ForEachNameValuePair(std::string_view bytes,
                          const std::function<void(std::string_view, std::string_view)>& pair) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t name_length = 0;
    size_t value_length = 0;
    // Both lengths stand before the name and the value: 01 02 41 42 43 is the name A with the
    // value BC.
    if (!ReadLength(bytes, at, name_length) || !ReadLength(bytes, at, value_length)) return false;
    // Compared by subtraction: the sum of two 31-bit lengths cannot wrap,
    // but the comparison must not depend on that.
    if (name_length > bytes.size() - at || value_length > bytes.size() - at - name_length) {
      return false;
    }
    // The views point into bytes, so a callback that keeps them longer than bytes lives must copy
    // them.
    pair(bytes.substr(at, name_length), bytes.substr(at + name_length, value_length));
    at += name_length + value_length;
  }
  return true;
}

void AppendNameValuePair(std::string& out, std::string_view name, std::string_view value) {
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out.append(name).append(value);
}

void AppendRecord(std::string& out, RecordType type, uint16_t request_id,
                  std::string_view content) {
  AppendHeader(out, type, request_id, content.size(), 0);
  out.append(content);
}

void AppendStreamRecords(std::string& out, RecordType type, uint16_t request_id,
                         std::string_view content) {
  // Records of a multiple of 8 bytes keep the server's reads aligned
  // without padding.
  constexpr size_t kPiece = kMostContent & ~size_t{7};
  // With kPiece at 65528, content of 70000 bytes becomes one record of 65528 and one of 4472.
  while (!content.empty()) {
    const size_t n = std::min(content.size(), kPiece);
    AppendRecord(out, type, request_id, content.substr(0, n));
    content.remove_prefix(n);
  }
}

void AppendEndRequest(std::string& out, uint16_t request_id, uint32_t application_status,
                      ProtocolStatus status) {
  const char body[8] = {
      static_cast<char>(application_status >> 24),
      static_cast<char>((application_status >> 16) & 0xff),
      static_cast<char>((application_status >> 8) & 0xff),
      static_cast<char>(application_status & 0xff),
      static_cast<char>(status),
      0,
      0,
      0,
  };
  AppendRecord(out, kEndRequest, request_id, std::string_view(body, sizeof body));
}

std::string GetValuesResult(std::string_view request_content, size_t max_connections) {
  // Needs a name of its own, since known holds only views of its text.
  const std::string connections = std::to_string(max_connections);
  // A request open on every connection at once: the worker gathers them all
  // and serves them in turn.
  const std::array<std::pair<std::string_view, std::string_view>, 3> known = {{
      {"FCGI_MAX_CONNS", connections},
      {"FCGI_MAX_REQS", connections},
      {"FCGI_MPXS_CONNS", "0"},
  }};
  // Each known name answered once, however often it is asked for: the
  // answer always fits one record.
  std::array<bool, 3> asked{};
  // The result is not looked at: names read before a malformed pair are still answered.
  ForEachNameValuePair(request_content, [&](std::string_view name, std::string_view) {
    for (size_t i = 0; i < known.size(); ++i) {
      if (known[i].first == name) asked[i] = true;
    }
  });
  // Answers follow the order of known, not that of the request. When no known name was asked for,
  // the record still goes out, with empty content.
  std::string content;
  for (size_t i = 0; i < known.size(); ++i) {
    if (asked[i]) AppendNameValuePair(content, known[i].first, known[i].second);
  }
  std::string record;
  AppendRecord(record, kGetValuesResult, kManagementId, content);
  return record;
}

}  // namespace kupec::fastcgi
