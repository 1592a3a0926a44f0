// The progress stream of the long requests (installation, model download):
// server-sent events, each "data: " + one JSON text + a blank line, put on
// the wire as soon as it is written. A page that went away does not stop the
// work: its events are simply lost.
#pragma once

#include <string>
#include <string_view>

#include "common/http/message.h"
#include "common/json.h"

namespace orvane::installer {

// One step of the installation, members in this order.
struct ProgressEvent {
  std::string message;
  int progress = 0;
  std::string step;
  std::string type;  // "info", "success", "error", "warning" or "log"
};
void toJson(json::Writer& w, const ProgressEvent& e);

class EventStream {
 public:
  // Sets the event-stream headers; the answer starts with the first event.
  explicit EventStream(http::ResponseWriter& w);

  // Sends one event holding the JSON text data, on one line (a line break
  // in data goes as a blank), and flushes.
  void send(std::string_view data);
  template <class T>
  void sendJSON(const T& value) {
    if (auto text = json::encode(value)) send(*text);
  }

 private:
  http::ResponseWriter& w_;
  std::string buf_;
};

}  // namespace orvane::installer
