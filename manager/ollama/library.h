// The model server's models as the dashboard manages them: deleting one, and
// downloading one with its progress relayed to the browser as server-sent
// events. A download, once started, runs at the model server to its end
// whatever happens to the browser's connection: when the browser can no
// longer be written to, the relay lets the request go and reads the rest of
// the progress in the background. A download has no overall time limit, but
// ends after a long silence of the model server; a few run at once, the
// next one is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/duration.h"
#include "common/http/client.h"
#include "common/http/message.h"
#include "common/slots.h"
#include "common/task_pool.h"

namespace orvane::ollama {

// Why a request to the model server did not succeed: the status to answer
// with (500: it could not be built, 502: it did not reach the server,
// otherwise the server's own) and the message (the server's whole body).
struct Refusal {
  int status = 500;
  std::string message;
};

struct PullLimits {
  std::size_t atOnce = 8;                    // downloads relayed at once (then 429)
  Duration idle = std::chrono::minutes(10);  // without a byte from the model server
};

class Library {
 public:
  // ollamaURL without trailing "/".
  explicit Library(std::string ollamaURL, PullLimits limits = {});
  // Ends the downloads still read in the background.
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Deletes the model, bound to the caller's context.
  std::optional<Refusal> Delete(const Context& ctx, std::string_view model);

  // Starts the download and relays the server's progress lines to w, one
  // event ("data: LINE\n\n") flushed at a time, then always the event
  // {"status":"done"}. A stream that breaks first (or stays silent for the
  // idle limit) gets one event with an "error" member before the done
  // event. Once an event cannot be written, the rest of the stream is read
  // in the background and Pull returns at once. A refusal is returned, with
  // nothing written, when limits.atOnce downloads are under way (429), the
  // server does not accept the download or w cannot stream.
  std::optional<Refusal> Pull(std::string_view model, http::ResponseWriter& w);

 private:
  struct Abandoned;
  // Reads the rest of a download nobody watches, so that the model server
  // finishes it; on a thread of its own when one can be had.
  void finishUnwatched(std::unique_ptr<http::Exchange> exchange, Slots::Slot slot,
                       std::string model);

  const std::string ollamaURL;
  const http::Client deleteClient;
  const http::Client pullClient;
  Slots pulls;
  // Downloads do not depend on any request; this ends them with the library.
  CancelSource lifetime;
  TaskPool background;  // last: its tasks use everything above
};

}  // namespace orvane::ollama
