// The model server's models as the dashboard manages them: deleting one, and
// downloading one with its progress relayed to the browser as server-sent
// events. A download, once started, runs at the model server to its end
// whatever happens to the browser's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/http/client.h"
#include "common/http/message.h"

namespace orvane::ollama {

// Why a request to the model server did not succeed: the status to answer
// with (500: it could not be built, 502: it did not reach the server,
// otherwise the server's own) and the message (the server's whole body).
struct Refusal {
  int status = 500;
  std::string message;
};

class Library {
 public:
  // ollamaURL without trailing "/".
  explicit Library(std::string ollamaURL);

  // Deletes the model, bound to the caller's context.
  std::optional<Refusal> Delete(const Context& ctx, std::string_view model);

  // Starts the download and relays the server's progress lines to w, one
  // event ("data: LINE\n\n") flushed at a time, then always the event
  // {"status":"done"}. A stream that breaks first gets one event with an
  // "error" member before the done event. A refusal is returned, with
  // nothing written, when the server does not accept the download or w
  // cannot stream.
  std::optional<Refusal> Pull(std::string_view model, http::ResponseWriter& w);

 private:
  const std::string ollamaURL;
  const http::Client deleteClient;
  const http::Client pullClient;
};

}  // namespace orvane::ollama
