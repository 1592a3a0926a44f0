#include "installer/events.h"

#include <algorithm>

namespace orvane::installer {

void toJson(json::Writer& w, const ProgressEvent& e) {
  w.beginObject();
  json::member(w, "message", e.message);
  json::member(w, "progress", e.progress);
  json::member(w, "step", e.step);
  json::member(w, "type", e.type);
  w.endObject();
}

EventStream::EventStream(http::ResponseWriter& w) : w_(w) {
  w_.header().set("Content-Type", "text/event-stream");
  w_.header().set("Cache-Control", "no-cache");
  w_.header().set("Connection", "keep-alive");
}

void EventStream::send(std::string_view data) {
  buf_.assign("data: ").append(data);
  // A line break would end the event's line early (and a blank line after
  // it would start another event): it goes as a blank, which JSON reads the
  // same.
  std::replace_if(
      buf_.begin() + 6, buf_.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  buf_.append("\n\n");
  // A page that left makes these fail; the work goes on regardless.
  w_.write(buf_);
  w_.flush();
}

}  // namespace orvane::installer
