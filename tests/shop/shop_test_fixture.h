// What the shop's unit tests share: a request made up in the test, and a
// way to send one request through the shop module's own action table in a
// scratch working directory with an empty Hosts/.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gateway/cgi_response.h"
#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "shop/web_module.h"
#include "tests/support/cart_directory_fixture.h"
#include "web/web_request.h"

namespace kupec::testing {

// A request whose variables the test sets; the body's length is the
// announced content length.
class TFakeRequest : public TWebRequest {
 public:
  TFakeRequest(std::string method, std::string path_info, std::string host, std::string body,
               std::string url = "/cgi-bin/KupecCGI.exe")
      : body_(std::move(body)) {
    variables_[kMethodVariable] = std::move(method);
    variables_[kProtocolVariable] = "HTTP/1.0";
    variables_[kUrlVariable] = std::move(url);
    variables_[kPathInfoVariable] = std::move(path_info);
    variables_[kHostVariable] = std::move(host);
    variables_[kContentLengthVariable] = IntToStr(static_cast<int64_t>(body_.size()));
    ReadMethodKind();
  }

  std::string StringVariable(int index) override {
    if (index == kContentVariable) return body_;
    auto found = variables_.find(index);
    return found == variables_.end() ? std::string() : found->second;
  }
  TDateTime DateVariable(int) override { return -1; }
  int32_t IntegerVariable(int index) override {
    int32_t value = -1;
    return TryStrToInt(StringVariable(index), value) ? value : -1;
  }
  long ReadInput(char*, long) override { return 0; }
  std::string ReadInputText(long) override { return {}; }
  std::string TranslatePath(std::string_view) override { return {}; }
  long WriteOutput(const char*, long count) override { return count; }
  bool WriteOutputText(std::string_view) override { return true; }
  std::string HeaderField(std::string_view) override { return {}; }

 private:
  std::map<int, std::string> variables_;
  std::string body_;
};

// The outcome of one request: the page and header block, or the failure
// that would have reached the error page.
struct ShopAnswer {
  bool handled = false;
  std::string content;
  std::string headers;
  std::string error_kind;  // empty when the request succeeded
  std::string error_message;
};

struct ShopCall {
  std::string method = "POST";
  std::string path;
  std::string body;
  std::string host = "shop.test";
  std::string url = "/cgi-bin/KupecCGI.exe";
};

// The cart directory fixture, with one request at a time sent through the
// shop module's own action table.
class ShopTest : public CartDirectoryTest {
 protected:
  static ShopAnswer Send(const ShopCall& call) {
    TFakeRequest request(call.method, call.path, call.host, call.body, call.url);
    TCGIXResponse response(request);
    TWebModule1 module(nullptr);
    ShopAnswer answer;
    try {
      answer.handled = module.RouteRequest(request, response);
      answer.content = response.Content();
      answer.headers = response.HeaderBlock();
    } catch (const Exception& error) {
      answer.error_kind = error.ClassName();
      answer.error_message = error.Message();
    }
    return answer;
  }
  static ShopAnswer Post(std::string path, std::string body, std::string host = "shop.test") {
    return Send({"POST", std::move(path), std::move(body), std::move(host)});
  }
};

// Names each case of a parameterised test after its "what" text, letters
// and digits only, as test names must be.
struct NameAfterWhat {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string name;
    for (const char* p = info.param.what; *p != '\0'; ++p) {
      if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    }
    return name;
  }
};

}  // namespace kupec::testing
