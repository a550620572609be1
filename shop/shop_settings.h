// Every setting an operator passes the shop, checked together, so that a
// mistyped one is found where the process starts rather than by the first
// request that needs it: a FastCGI worker refuses to start, a CGI process
// reports it on every request (and the request that needs it fails with
// the same words).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kupec {

// One message for each setting that lookup (the setting's text, empty when
// unset) gives a value the shop refuses.
std::vector<std::string> SettingProblems(
    const std::function<std::string(std::string_view)>& lookup);

}  // namespace kupec
