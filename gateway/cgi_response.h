// The response of a CGI invocation: composes the header block and writes it
// and the body through the request's output channel, once.
#pragma once

#include <array>

#include "web/web_response.h"

namespace kupec {

class TCGIXResponse : public TWebResponse {
 public:
  explicit TCGIXResponse(TWebRequest& request);

  void StringField(int index, std::string& text) const override;
  void SetStringField(int index, std::string_view text) override;
  TDateTime DateField(int index) const override;
  void SetDateField(int index, TDateTime value) override;
  int64_t IntegerField(int index) const override;
  void SetIntegerField(int index, int64_t value) override;
  const std::string& Content() const override { return content_; }
  void SetContent(std::string text) override;
  int32_t StatusCode() const override { return status_code_; }
  void SetStatusCode(int32_t code) override;
  void Send() override;
  void Redirect(std::string_view target) override;
  void SendStream(TStream& stream) override;
  bool IsSent() const override { return sent_; }

  // The header block Send writes; empty when the request has no protocol.
  std::string HeaderBlock() const;

 private:
  int32_t status_code_ = 0;
  std::array<std::string, kStringFieldCount> string_fields_;
  int64_t content_length_ = 0;
  std::array<TDateTime, kDateFieldCount> date_fields_{};
  std::string content_;
  bool sent_ = false;
};

}  // namespace kupec
