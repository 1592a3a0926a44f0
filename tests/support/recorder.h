// Serves one request through a handler in memory and returns the exact bytes
// the server would put on the wire, parsed: the real response framing, with
// no socket.
#pragma once

#include <string>
#include <vector>

#include "common/http/message.h"
#include "tests/support/http_client.h"

namespace orvane::testing {

struct Recorded {
  std::string raw;        // status line, headers and framed body
  HttpResponse response;  // parsed (chunked bodies joined)
  int flushes = 0;        // sends made before the handler returned
};

// streaming: whether the writer can flush (a task's writer) or not (inline).
Recorded record(http::Handler& h, http::Request r, bool streaming = true);
Recorded record(http::Handler& h, const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                bool streaming = true);

// Parses a complete raw answer.
HttpResponse parseResponse(std::string_view raw, bool headRequest);

}  // namespace orvane::testing
