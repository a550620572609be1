// The names under which each transport passes the 29 request variables.
// Index 25 is the body and is never looked up.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kupec {

// Three names a row keeps the indexes easy to count.
// clang-format off
constexpr std::array<std::string_view, 29> CGIVariableNames = {
    "REQUEST_METHOD",       "SERVER_PROTOCOL",   "URL",
    "QUERY_STRING",         "PATH_INFO",         "PATH_TRANSLATED",
    "HTTP_CACHE_CONTROL",   "HTTP_DATE",         "HTTP_ACCEPT",
    "HTTP_FROM",            "HTTP_HOST",         "HTTP_IF_MODIFIED_SINCE",
    "HTTP_REFERER",         "HTTP_USER_AGENT",   "HTTP_CONTENT_ENCODING",
    "HTTP_CONTENT_TYPE",    "HTTP_CONTENT_LENGTH", "HTTP_CONTENT_VERSION",
    "HTTP_DERIVED_FROM",    "HTTP_EXPIRES",      "HTTP_TITLE",
    "REMOTE_ADDR",          "REMOTE_HOST",       "SCRIPT_NAME",
    "SERVER_PORT",          "",                  "HTTP_CONNECTION",
    "HTTP_COOKIE",          "HTTP_AUTHORIZATION",
};

constexpr std::array<std::string_view, 29> WinCGIVariableKeys = {
    "Request Method",   "Request Protocol", "Url",
    "Query String",     "Logical Path",     "Physical Path",
    "Cache Control",    "Date",             "Accept",
    "From",             "Host",             "If-Modified-Since",
    "Referer",          "User-Agent",       "Content-Encoding",
    "Content Type",     "Content Length",   "Content Version",
    "Derived-From",     "Expires",          "Title",
    "Remote Address",   "Remote Host",      "Executable Path",
    "Server Port",      "",                 "Connection",
    "Cookie",           "Authorization",
};
// clang-format on

// A header field by its CGI variable name. HTTP_X, when not set, is looked up
// as X too: CGI passes CONTENT_LENGTH and CONTENT_TYPE without the prefix.
template <class Lookup>
std::string HeaderFieldWithFallback(std::string_view name, Lookup lookup) {
  std::string value = lookup(name);
  if (value.empty() && name.starts_with("HTTP_")) return lookup(name.substr(5));
  return value;
}

}  // namespace kupec
