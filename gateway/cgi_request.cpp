/*
 * Serves a request from the process environment and standard input. Construction reads the body,
 * which the stream yields only once; afterwards StringVariable answers the body from memory and
 * the other variables through HeaderField.
 */
#include "gateway/cgi_request.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "platform/environment.h"
#include "platform/integer_text.h"
#include "platform/raw_io.h"
#include "web/request_variables.h"

namespace kupec {

// Virtual calls made here reach this class's own versions, so a derived transport with its own
// sources must use the DeferredRead constructor and call ReadRequest itself.
TCGIXRequest::TCGIXRequest() {
  ReadRequest();
}

void TCGIXRequest::ReadRequest() {
  ReadMethodKind();
  // A missing or malformed length arrives here as -1.
  request_content_ = ReadInputText(IntegerVariable(kContentLengthVariable));
}

std::string TCGIXRequest::StringVariable(int index) {
  if (index == kContentVariable) return request_content_;
  if (index < 0 || index >= kRequestVariableCount) return {};
  return HeaderField(CGIVariableNames[static_cast<size_t>(index)]);
}

TDateTime TCGIXRequest::DateVariable(int index) {
  std::string text = StringVariable(index);
  if (text.empty()) return -1;
  return ParseHttpDate(text);
}

int32_t TCGIXRequest::IntegerVariable(int index) {
  int32_t value = -1;
  if (!TryStrToInt(StringVariable(index), value)) return -1;
  return value;
}

long TCGIXRequest::ReadInput(char* buffer, long count) {
  if (count <= 0) return 0;
  return ReadOnce(kStandardInput, buffer, static_cast<size_t>(count));
}

void TCGIXRequest::DiscardRefusedInput(long count) {
  constexpr long kMostDiscarded = 64L << 20;
  constexpr auto kDiscardTime = std::chrono::seconds(1);
  const auto deadline = std::chrono::steady_clock::now() + kDiscardTime;
  long left = std::min(count, kMostDiscarded);
  char buffer[16384];
  while (left > 0) {
    // The remaining time is worked out afresh on each pass, so one second bounds the whole loop,
    // not each poll. With 0.4 ms left the cast gives 0 and the loop ends; a negative timeout must
    // not reach poll, which would wait without limit.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{kStandardInput, POLLIN, 0};
    if (wait.count() <= 0 || ::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
    const long n = ReadInput(buffer, std::min<long>(left, sizeof buffer));
    if (n <= 0) return;
    left -= n;
  }
}

std::string TCGIXRequest::TranslatePath(std::string_view) {
  return {};
}

long TCGIXRequest::WriteOutput(const char* buffer, long count) {
  if (count <= 0) return 0;
  return WriteFully(kStandardOutput, buffer, static_cast<size_t>(count));
}

bool TCGIXRequest::WriteOutputText(std::string_view text) {
  // Empty text returns false too, so false does not by itself mean a failed write.
  if (text.empty()) return false;
  return WriteFully(kStandardOutput, text.data(), text.size()) == static_cast<long>(text.size());
}

std::string TCGIXRequest::HeaderField(std::string_view name) {
  return HeaderFieldWithFallback(name, [](std::string_view n) { return EnvironmentValue(n); });
}

}  // namespace kupec
