// The exception kinds of the system. Every failure is one of these; the error
// page shows ClassName() and Message(), so the class names are part of the
// output and must stay exactly as they are.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kupec {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  virtual const char* ClassName() const noexcept { return "Exception"; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

#define KUPEC_EXCEPTION_KIND(Kind, Base)                              \
  class Kind : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Kind; } \
  }

KUPEC_EXCEPTION_KIND(EConvertError, Exception);
KUPEC_EXCEPTION_KIND(EInOutError, Exception);
KUPEC_EXCEPTION_KIND(EResNotFound, Exception);
KUPEC_EXCEPTION_KIND(EListError, Exception);
KUPEC_EXCEPTION_KIND(EStringListError, EListError);
KUPEC_EXCEPTION_KIND(EStreamError, Exception);
KUPEC_EXCEPTION_KIND(EReadError, EStreamError);
KUPEC_EXCEPTION_KIND(EWriteError, EStreamError);
KUPEC_EXCEPTION_KIND(EFileStreamError, EStreamError);
KUPEC_EXCEPTION_KIND(EFOpenError, EFileStreamError);
KUPEC_EXCEPTION_KIND(EFCreateError, EFileStreamError);
// A Host value that cannot name a cart file.
KUPEC_EXCEPTION_KIND(EInvalidCartName, Exception);
// An order the cart cannot store as an entry: a product without a price, a
// line price beyond 32 bits, a line break in its text.
KUPEC_EXCEPTION_KIND(ECartEntryError, Exception);

#undef KUPEC_EXCEPTION_KIND

// The standard messages, built in one place so every raiser words them alike.
inline std::string QuotedMessage(std::string_view before, std::string_view text,
                                 std::string_view after) {
  std::string message;
  message.reserve(before.size() + text.size() + after.size());
  message.append(before).append(text).append(after);
  return message;
}

inline EConvertError InvalidIntegerError(std::string_view text) {
  return EConvertError(QuotedMessage("'", text, "' is not a valid integer value"));
}
inline EFOpenError CannotOpenError(std::string_view path) {
  return EFOpenError(QuotedMessage("Cannot open file ", path, ""));
}
inline EFCreateError CannotCreateError(std::string_view path) {
  return EFCreateError(QuotedMessage("Cannot create file ", path, ""));
}
inline EWriteError StreamWriteError() {
  return EWriteError("Stream write error");
}

}  // namespace kupec
