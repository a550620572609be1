// Splitting and decoding of an url-encoded body (application/x-www-form-
// urlencoded, with the quoting rules browsers of old relied on).
#pragma once

#include <string>
#include <string_view>

#include "platform/string_list.h"

namespace kupec {

// Splits text at "&", CR and LF (honouring double-quoted stretches), stops at
// the first zero byte, decodes each non-empty field and appends it to list.
void SplitFormFields(std::string_view text, TStringList& list);

// "+" becomes a blank, "%%" a "%", "%XY" the byte XY. Raises EConvertError
// "'$XY' is not a valid integer value" when XY are not two hexadecimal digits.
std::string DecodeFormField(std::string_view field);

}  // namespace kupec
