// Environment lookup with a bounded result, as CGI servers pass requests.
#pragma once

#include <string>
#include <string_view>

namespace kupec {

// Values longer than this are cut to it; a hostile server or client cannot
// make one lookup copy more.
constexpr size_t kEnvironmentValueLimit = 4095;

// The value of the named variable, or the empty text when it is not set.
std::string EnvironmentValue(std::string_view name);

}  // namespace kupec
