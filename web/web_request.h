// The request as every transport offers it: numbered request variables, the
// body, and the client channel that the response writes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/string_list.h"
#include "web/date_time.h"

namespace kupec {

enum class TMethodType { mtAny, mtGet, mtPut, mtPost, mtHead };

// Indexes of the request variables that the system itself reads.
enum RequestVariable : int {
  kMethodVariable = 0,
  kProtocolVariable = 1,
  kUrlVariable = 2,
  kPathInfoVariable = 4,
  kHostVariable = 10,
  kContentLengthVariable = 16,
  kContentVariable = 25,
  kCookieVariable = 27,
  kRequestVariableCount = 29,
};

class TWebRequest {
 public:
  virtual ~TWebRequest() = default;
  TWebRequest(const TWebRequest&) = delete;
  TWebRequest& operator=(const TWebRequest&) = delete;

  virtual std::string StringVariable(int index) = 0;
  virtual TDateTime DateVariable(int index) = 0;
  virtual int32_t IntegerVariable(int index) = 0;
  virtual long ReadInput(char* buffer, long count) = 0;
  // Up to count bytes, read through ReadInput until they have arrived or
  // the input ends: never more than announced (RFC 3875 4.2), and memory
  // follows the bytes that arrive, not the length a client claims.
  virtual std::string ReadInputText(long count);
  // Reads and drops the count bytes of a body that is refused unread, so
  // that a server still writing it never meets a closed pipe; within a
  // bound of time and bytes. The default drops nothing.
  virtual void DiscardRefusedInput(long count);
  virtual std::string TranslatePath(std::string_view path) = 0;
  virtual long WriteOutput(const char* buffer, long count) = 0;
  virtual bool WriteOutputText(std::string_view text) = 0;
  virtual std::string HeaderField(std::string_view name) = 0;
  // An operator's setting passed by the server (KUPEC_CARTS, the limits).
  // Under CGI the server puts it into the process environment; a transport
  // with its own channel for such values reads that first.
  virtual std::string Setting(std::string_view name);

  TMethodType MethodKind() const noexcept { return method_kind_; }

  // Appends the url-encoded body's fields, decoded, in body order.
  void ExtractFormFields(TStringList& list);

 protected:
  TWebRequest() = default;
  // Fixes the method kind from variable 0; derived classes call it once
  // their variable sources are ready.
  void ReadMethodKind();

 private:
  TMethodType method_kind_ = TMethodType::mtAny;
};

// "GET", "PUT", "POST", "HEAD" in any ASCII letter case; anything else mtAny.
TMethodType MethodTypeOf(std::string_view method) noexcept;

// The operator's setting name, passed with the request, as a whole number
// of at least 1: its default when not given. Raises Exception naming the
// setting when it is given but is no decimal number from 1 to 2^62
// (LimitFromText in operator_settings.h).
int64_t LimitSetting(TWebRequest& request, std::string_view name, int64_t default_value);

}  // namespace kupec
