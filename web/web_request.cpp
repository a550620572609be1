#include "web/web_request.h"

#include <algorithm>

#include "platform/ascii.h"
#include "platform/environment.h"
#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "web/form_fields.h"
#include "web/operator_settings.h"

namespace kupec {

TMethodType MethodTypeOf(std::string_view method) noexcept {
  auto same = [method](std::string_view name) { return SameIgnoringAsciiCase(method, name); };
  if (same("GET")) return TMethodType::mtGet;
  if (same("PUT")) return TMethodType::mtPut;
  if (same("POST")) return TMethodType::mtPost;
  if (same("HEAD")) return TMethodType::mtHead;
  return TMethodType::mtAny;
}

std::string TWebRequest::Setting(std::string_view name) {
  return EnvironmentValue(name);
}

int64_t LimitSetting(TWebRequest& request, std::string_view name, int64_t default_value) {
  return LimitFromText(name, request.Setting(name), default_value);
}

void TWebRequest::ReadMethodKind() {
  method_kind_ = MethodTypeOf(StringVariable(kMethodVariable));
}

void TWebRequest::DiscardRefusedInput(long) {}

std::string TWebRequest::ReadInputText(long count) {
  std::string text;
  if (count <= 0) return text;
  // Refused before a byte is read: the length alone says the body is no
  // form of this shop, and reading it would cost memory and time.
  const int64_t limit = LimitSetting(*this, kBodyLimitSetting, kDefaultBodyLimit);
  if (count > limit) {
    std::string message = "The request body of ";
    AppendDecimal(message, count);
    message.append(" bytes is longer than the limit of ");
    AppendDecimal(message, limit);
    message.append(" bytes (").append(kBodyLimitSetting).append(")");
    DiscardRefusedInput(count);
    throw Exception(std::move(message));
  }
  const size_t wanted = static_cast<size_t>(count);
  // Straight into the string's storage, one step at a time: memory grows
  // with the bytes that arrive, and no buffer on the stack touches pages of
  // its own (a 64 KiB one cost every request, even a GET, a page fault).
  constexpr size_t kStep = 65536;
  size_t got = 0;
  while (got < wanted) {
    const size_t room = std::min(kStep, wanted - got);
    text.resize(got + room);
    const long n = ReadInput(text.data() + got, static_cast<long>(room));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

void TWebRequest::ExtractFormFields(TStringList& list) {
  const int32_t length = IntegerVariable(kContentLengthVariable);
  if (length <= 0) return;
  std::string text = StringVariable(kContentVariable);
  // A body that arrived short at construction gets one more chance.
  if (static_cast<size_t>(length) > text.size()) {
    text += ReadInputText(static_cast<long>(static_cast<size_t>(length) - text.size()));
  }
  const int32_t count_before = list.Count();
  SplitFormFields(text, list);
  const int64_t limit = LimitSetting(*this, kFieldLimitSetting, kDefaultFieldLimit);
  if (list.Count() - count_before > limit) {
    std::string message = "The request body holds ";
    AppendDecimal(message, list.Count() - count_before);
    message.append(" form fields, more than the limit of ");
    AppendDecimal(message, limit);
    message.append(" (").append(kFieldLimitSetting).append(")");
    throw Exception(std::move(message));
  }
}

}  // namespace kupec
