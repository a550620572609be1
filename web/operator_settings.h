// Settings an operator passes to the shop through the server, read through
// the request (TWebRequest::Setting), so every transport passes them alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kupec {

// The request body the shop reads at most, in bytes. Its own forms post
// under 100 bytes; a removal of every entry of a cart at its limit posts
// about 9 bytes per entry, so 16 KiB leaves room for 1,800 entries.
constexpr std::string_view kBodyLimitSetting = "KUPEC_BODY_LIMIT";
constexpr int64_t kDefaultBodyLimit = 16384;

// The form fields a body may hold: one per ticked entry and a button, so
// above the cart limit.
constexpr std::string_view kFieldLimitSetting = "KUPEC_FIELD_LIMIT";
constexpr int64_t kDefaultFieldLimit = 1024;

// The setting's text as a whole number of at least 1: its default when the
// text is empty. Raises Exception naming the setting when it is given but is
// no decimal number from 1 to 2^62. LimitSetting (web_request.h) reads it
// from a request.
int64_t LimitFromText(std::string_view name, std::string_view text, int64_t default_value);

// How long a FastCGI request may take to arrive whole, its answer to be
// taken, and an idle connection may stay open, in milliseconds; read from
// the worker's environment when it starts.
constexpr std::string_view kRequestWaitSetting = "KUPEC_FASTCGI_REQUEST_WAIT";
constexpr int64_t kDefaultRequestWait = 10000;
// The setting's text as a time: the default when empty. Raises Exception
// naming the setting for anything but 1 to 86400000 milliseconds.
std::chrono::milliseconds RequestWaitFromText(std::string_view text);

}  // namespace kupec
