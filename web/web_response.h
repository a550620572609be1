// The response of one request: status, indexed header fields, custom
// headers, cookies, and the content text or a content stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/streams.h"
#include "web/date_time.h"

namespace kupec {

class TWebRequest;

struct TCookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  TDateTime Expires = -1.0;  // -1: a session cookie
  bool Secure = false;
  bool HttpOnly = false;  // not for scripts in the page (RFC 6265 4.1.2.6)
  std::string SameSite;   // "Lax", "Strict", "None", or empty for none
};

// "name=value; domain=D; path=P; expires=<HTTP date> GMT; secure; HttpOnly;
// SameSite=S", the attributes that are set, in this order.
std::string CookieText(const TCookie& cookie);

// The reason phrase of an HTTP status code; empty for codes it does not know.
std::string_view StatusReason(int32_t code) noexcept;

// Indexes of the string, integer and date fields.
enum ResponseStringField : int {
  kProtocolVersionField = 0,
  kReasonPhraseField = 1,
  kWWWAuthenticateField = 3,
  kAllowField = 5,
  kLocationField = 6,
  kContentEncodingField = 7,
  kContentTypeField = 8,
  kContentVersionField = 9,
  kDerivedFromField = 10,
  kTitleField = 11,
  kStringFieldCount = 12,
};
enum ResponseDateField : int { kExpiresField = 1, kLastModifiedField = 2, kDateFieldCount = 3 };
enum ResponseIntegerField : int { kContentLengthField = 0 };

class TWebResponse {
 public:
  explicit TWebResponse(TWebRequest& request) : request_(request) {}
  virtual ~TWebResponse() = default;
  TWebResponse(const TWebResponse&) = delete;
  TWebResponse& operator=(const TWebResponse&) = delete;

  // The caller's text is left as it was for an index outside the table.
  virtual void StringField(int index, std::string& text) const = 0;
  virtual void SetStringField(int index, std::string_view text) = 0;
  virtual TDateTime DateField(int index) const = 0;
  virtual void SetDateField(int index, TDateTime value) = 0;
  // 64 bits: a content of 2 GiB or more still gets its true length.
  virtual int64_t IntegerField(int index) const = 0;
  virtual void SetIntegerField(int index, int64_t value) = 0;
  virtual const std::string& Content() const = 0;
  virtual void SetContent(std::string text) = 0;
  // Takes the stream over; the previous one is freed.
  virtual void SetContentStream(std::unique_ptr<TStream> stream);
  virtual int32_t StatusCode() const = 0;
  virtual void SetStatusCode(int32_t code) = 0;
  virtual void Send() = 0;
  virtual void Redirect(std::string_view target) = 0;
  virtual void SendStream(TStream& stream) = 0;
  virtual bool IsSent() const { return false; }

  // Adds, replaces (name letter case ignored) or, with an empty value,
  // removes a custom header.
  void SetHeaderValue(std::string_view name, std::string_view value);
  // Appends "Name: value\r\n" for each custom header, in the order first set.
  void CustomHeaderText(std::string& out) const;

  std::vector<TCookie>& Cookies() noexcept { return cookies_; }
  const std::vector<TCookie>& Cookies() const noexcept { return cookies_; }
  TCookie& AddCookie(TCookie cookie) { return cookies_.emplace_back(std::move(cookie)); }

  TStream* ContentStream() const noexcept { return content_stream_.get(); }
  TWebRequest& Request() const noexcept { return request_; }

 protected:
  std::unique_ptr<TStream> content_stream_;

 private:
  std::vector<std::pair<std::string, std::string>> custom_headers_;
  std::vector<TCookie> cookies_;
  TWebRequest& request_;
};

}  // namespace kupec
