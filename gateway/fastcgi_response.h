// The response of a FastCGI worker: the same header block and body as the
// CGI program writes, byte for byte; its request carries them as STDOUT
// records.
#pragma once

#include "gateway/cgi_response.h"

namespace kupec {

class TFastCGIResponse : public TCGIXResponse {
 public:
  using TCGIXResponse::TCGIXResponse;
};

}  // namespace kupec
