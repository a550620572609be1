/*
 * Holds the parts of a response that do not depend on the transport: reason phrases, cookie text,
 * custom headers and ownership of the content stream. SetHeaderValue maintains the list that
 * CustomHeaderText later writes out, and SetContentStream reports the stream's length through the
 * virtual integer field.
 */
#include "web/web_response.h"

#include <algorithm>

#include "platform/ascii.h"

namespace kupec {
// The views point at string literals, so they stay valid after the call.
std::string_view StatusReason(int32_t code) noexcept {
  // clang-format off
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "None Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Unless True";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
  // clang-format on
}

// Each part is written with a trailing "; " and the last one is cut at the end: name "a", value
// "1" and Secure give "a=1; secure; ", then "a=1; secure".
std::string CookieText(const TCookie& cookie) {
  std::string text;
  text.append(cookie.Name).append("=").append(cookie.Value).append("; ");
  if (!cookie.Domain.empty()) text.append("domain=").append(cookie.Domain).append("; ");
  if (!cookie.Path.empty()) text.append("path=").append(cookie.Path).append("; ");
  // Any value above -1 counts as a date, even 0, which is 30 December 1899.
  if (cookie.Expires > -1.0) {
    text.append("expires=");
    AppendHttpDate(text, cookie.Expires);
    // AppendHttpDate converts nothing, so Expires must already be in GMT for this label to be
    // true.
    text.append(" GMT; ");
  }
  if (cookie.Secure) text.append("secure; ");
  if (cookie.HttpOnly) text.append("HttpOnly; ");
  if (!cookie.SameSite.empty()) text.append("SameSite=").append(cookie.SameSite).append("; ");
  if (text.ends_with("; ")) text.resize(text.size() - 2);
  return text;
}

void TWebResponse::SetContentStream(std::unique_ptr<TStream> stream) {
  // Assigning a second owner of the same pointer would delete the stream and leave content_stream_
  // dangling, so the argument gives up its claim instead.
  if (stream.get() == content_stream_.get()) {
    stream.release();  // the caller handed back the stream already held
    return;
  }
  content_stream_ = std::move(stream);
  if (content_stream_) {
    // The length is taken once, at hand-over; a stream filled later needs the field set again.
    SetIntegerField(kContentLengthField, content_stream_->Size());
  }
}

void TWebResponse::SetHeaderValue(std::string_view name, std::string_view value) {
  // At most one entry exists per name, whatever its letter case, so a header that must repeat
  // cannot be kept here.
  auto found =
      std::find_if(custom_headers_.begin(), custom_headers_.end(),
                   [name](const auto& entry) { return SameIgnoringAsciiCase(entry.first, name); });
  if (value.empty()) {
    if (found != custom_headers_.end()) custom_headers_.erase(found);
  } else if (found != custom_headers_.end()) {
    // The entry keeps its place but takes the new spelling: "X-A" followed by "x-a" leaves one
    // line, named "x-a".
    found->first.assign(name);
    found->second.assign(value);
  } else {
    custom_headers_.emplace_back(std::string(name), std::string(value));
  }
}

// No blank line is added, so ending the header block is left to the caller.
void TWebResponse::CustomHeaderText(std::string& out) const {
  for (const auto& [name, value] : custom_headers_) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
}

}  // namespace kupec
