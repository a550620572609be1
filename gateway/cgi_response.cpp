/*
 * Collects the fields of a response and writes them through the request's output channel. The
 * setters only store values; HeaderBlock turns them into text when Send asks for it, leaving out
 * unset fields. Send then writes the body, from the stream if there is one and otherwise from the
 * stored text, and marks the response sent. Redirect fills in the fields and sends at once.
 */
#include "gateway/cgi_response.h"

#include "platform/integer_text.h"
#include "web/web_request.h"

namespace kupec {
namespace {

constexpr std::string_view kDefaultContentType = "application/set-payment-initiation";

// Appends "<name>: <value>\r\n"; nothing for an empty value.
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

TCGIXResponse::TCGIXResponse(TWebRequest& request) : TWebResponse(request) {
  if (request.StringVariable(kProtocolVariable).empty()) {
    SetStringField(kProtocolVersionField, "1.0");
  }
  // The code starts at 0, so this call passes the equality test in SetStatusCode and fills in the
  // reason phrase.
  SetStatusCode(200);
  // A negative date means unset: HeaderBlock writes only dates above zero.
  for (int index = kDateFieldCount - 1; index >= 0; --index) SetDateField(index, -1.0);
  SetStringField(kContentTypeField, kDefaultContentType);
}

void TCGIXResponse::StringField(int index, std::string& text) const {
  // For an index out of range the caller's text is left as it was, not emptied.
  if (index >= 0 && index < kStringFieldCount) text = string_fields_[static_cast<size_t>(index)];
}

void TCGIXResponse::SetStringField(int index, std::string_view text) {
  if (index >= 0 && index < kStringFieldCount) string_fields_[static_cast<size_t>(index)] = text;
}

TDateTime TCGIXResponse::DateField(int index) const {
  return index >= 0 && index < kDateFieldCount ? date_fields_[static_cast<size_t>(index)] : -1.0;
}

void TCGIXResponse::SetDateField(int index, TDateTime value) {
  if (index >= 0 && index < kDateFieldCount) date_fields_[static_cast<size_t>(index)] = value;
}

int64_t TCGIXResponse::IntegerField(int index) const {
  return index == kContentLengthField ? content_length_ : -1;
}

void TCGIXResponse::SetIntegerField(int index, int64_t value) {
  if (index == kContentLengthField) content_length_ = value;
}

void TCGIXResponse::SetContent(std::string text) {
  content_ = std::move(text);
  // The length counts bytes, not characters. It is replaced with each new text, so a length set by
  // hand has to be set afterwards.
  SetIntegerField(kContentLengthField, static_cast<int64_t>(content_.size()));
}

void TCGIXResponse::SetStatusCode(int32_t code) {
  if (code == status_code_) return;  // keeps a reason phrase set by hand
  status_code_ = code;
  // A new code overwrites the phrase, so a phrase of one's own must be set after the code.
  SetStringField(kReasonPhraseField, StatusReason(code));
}

std::string TCGIXResponse::HeaderBlock() const {
  std::string block;
  block.reserve(256);
  const std::string& reason = string_fields_[kReasonPhraseField];
  block.append("Status: ");
  // The code goes out only together with a phrase: 302 with an empty phrase would be written as
  // 200 OK.
  if (!reason.empty() && status_code_ > 0) {
    AppendDecimal(block, status_code_);
    block.append(" ").append(reason);
  } else {
    block.append("200 OK");
  }
  block.append("\r\n");
  AppendHeaderLine(block, "Location", string_fields_[kLocationField]);
  AppendHeaderLine(block, "Allow", string_fields_[kAllowField]);
  for (const TCookie& cookie : Cookies()) {
    AppendHeaderLine(block, "Set-Cookie", CookieText(cookie));
  }
  AppendHeaderLine(block, "Derived-From", string_fields_[kDerivedFromField]);
  if (date_fields_[kExpiresField] > 0) {
    block.append("Expires: ");
    AppendHttpDate(block, date_fields_[kExpiresField]);
    block.append(" GMT\r\n");
  }
  if (date_fields_[kLastModifiedField] > 0) {
    block.append("Last-Modified: ");
    AppendHttpDate(block, date_fields_[kLastModifiedField]);
    block.append(" GMT\r\n");
  }
  AppendHeaderLine(block, "Title", string_fields_[kTitleField]);
  AppendHeaderLine(block, "WWW-Authenticate", string_fields_[kWWWAuthenticateField]);
  AppendHeaderLine(block, "Content-Version", string_fields_[kContentVersionField]);
  AppendHeaderLine(block, "Content-Encoding", string_fields_[kContentEncodingField]);
  AppendHeaderLine(block, "Content-Type", string_fields_[kContentTypeField]);
  CustomHeaderText(block);
  // The length is written only when there is a body, and it is the stored number, not one measured
  // here. The text "hello" set through SetContent gives 5.
  if (!content_.empty() || content_stream_) {
    block.append("Content-Length: ");
    AppendDecimal(block, content_length_);
    block.append("\r\n");
  }
  // The empty line ends the headers; what follows is the body.
  block.append("\r\n");
  return block;
}

void TCGIXResponse::Send() {
  TWebRequest& request = Request();
  // A request without a protocol gets the body alone, with no header block.
  if (!request.StringVariable(kProtocolVariable).empty()) request.WriteOutputText(HeaderBlock());
  if (content_stream_) {
    SendStream(*content_stream_);
    // Drops the stream once it is copied, so the response no longer refers to it.
    SetContentStream(nullptr);
  } else {
    request.WriteOutputText(content_);
  }
  // Set last, so an exception during the writes leaves the response unsent. Send does not test the
  // flag itself; HandleRequest asks IsSent first.
  sent_ = true;
}

void TCGIXResponse::Redirect(std::string_view target) {
  SetStringField(kLocationField, target);
  SetStatusCode(302);
  SetStringField(kContentTypeField, "text/html");
  std::string page;
  page.reserve(145 + target.size());
  page.append("<html><title>Document Moved 302</title>\r\n<body><h1>Object Moved</h1><hr>\r\n")
      .append("This Object may be found <a HREF=\"")
      .append(target)
      .append("\">here.</a><br>\r\n<br></body></html>\r\n");
  // Sets the length along with the page, so it must come before Send composes the headers.
  SetContent(std::move(page));
  Send();
}

void TCGIXResponse::SendStream(TStream& stream) {
  char buffer[8192];
  // Copies from the stream's current position, not from its start. From position 0, a stream of
  // 20000 bytes read in full pieces goes out as 8192, 8192 and 3616.
  while (stream.Position() < stream.Size()) {
    long n = stream.Read(buffer, sizeof buffer);
    if (n <= 0) break;  // a stream that stops short ends the copy
    Request().WriteOutput(buffer, n);
  }
}

}  // namespace kupec
