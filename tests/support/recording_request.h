// A request for response, application and routing tests: its variables are
// the test's choice and every call on the output channel is recorded, so
// that the number of writes shows as well as the bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/web_request.h"

namespace kupec::testing {

class RecordingRequest : public TWebRequest {
 public:
  explicit RecordingRequest(std::string protocol = "HTTP/1.0") {
    variables[kProtocolVariable] = std::move(protocol);
  }
  // Sets variable 0 and fixes the method kind from it, as construction does.
  void SetMethod(std::string method) {
    variables[kMethodVariable] = std::move(method);
    ReadMethodKind();
  }

  std::map<int, std::string> variables;
  std::vector<std::string> text_writes;    // WriteOutputText calls, in order
  std::vector<std::string> buffer_writes;  // WriteOutput calls, in order
  std::string output;                      // every byte, in order

  std::string StringVariable(int index) override {
    auto found = variables.find(index);
    return found == variables.end() ? std::string() : found->second;
  }
  TDateTime DateVariable(int) override { return -1; }
  int32_t IntegerVariable(int) override { return -1; }
  long ReadInput(char*, long) override { return -1; }
  std::string ReadInputText(long) override { return {}; }
  std::string TranslatePath(std::string_view) override { return {}; }
  long WriteOutput(const char* buffer, long count) override {
    buffer_writes.emplace_back(buffer, static_cast<size_t>(count));
    output.append(buffer, static_cast<size_t>(count));
    return count;
  }
  bool WriteOutputText(std::string_view text) override {
    text_writes.emplace_back(text);
    output.append(text);
    return !text.empty();
  }
  std::string HeaderField(std::string_view) override { return {}; }
};

}  // namespace kupec::testing
