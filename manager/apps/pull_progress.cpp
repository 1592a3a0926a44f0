/*
 * Lines of a pull are reduced to messages by parsePullLine, and PullProgress::add folds them into
 * a table of layers keyed by id. After each layer message compute() works out the figure afresh
 * from that table. The previous figure_ serves twice, as the floor of the new percentage and to
 * tell whether anything changed, so it is replaced last. listing_ must be updated before
 * compute(), which reads it to decide whether the floor applies.
 */
#include "manager/apps/pull_progress.h"

#include <boost/json.hpp>

#include "common/json.h"
#include "common/strings.h"

namespace orvane::apps {

namespace {

// Statuses that speak of one layer; the engine also sends an id with
// "Pulling from REPOSITORY" (the tag), which is not a layer.
enum class LayerState { None, Known, Downloaded };

// Matched by prefix, since some statuses go on with details, as in "Retrying in 5 seconds". A
// layer being verified or extracted counts as downloaded: its bytes are already here.
LayerState layerState(std::string_view status) {
  for (std::string_view s : {"Pulling fs layer", "Waiting", "Downloading", "Retrying in"}) {
    if (status.starts_with(s)) return LayerState::Known;
  }
  for (std::string_view s : {"Verifying Checksum", "Download complete", "Extracting",
                             "Pull complete", "Already exists"}) {
    if (status.starts_with(s)) return LayerState::Downloaded;
  }
  return LayerState::None;
}

// -1 stands for absent or not a number, like the defaults of PullMessage. The parser may hold a
// number in any of three forms, so each is tried.
std::int64_t intMember(const boost::json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr) return -1;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return -1;
}

std::string textMember(const boost::json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Tells a layer's line from other text with a colon: "latest: Pulling from ..." and "Status: ..."
// do not start with 12 lowercase hex digits.
bool isShortDigest(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<PullMessage> parsePullLine(std::string_view line) {
  line = text::trimSpace(line);
  if (line.empty()) return std::nullopt;
  PullMessage m;
  if (line.front() == '{') {
    auto v = json::parse(line);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->as_object();
    m.id = textMember(o, "id");
    m.status = textMember(o, "status");
    if (const auto* d = o.if_contains("progressDetail"); d != nullptr && d->is_object()) {
      m.current = intMember(d->as_object(), "current");
      m.total = intMember(d->as_object(), "total");
    }
    m.error = textMember(o, "error");
    if (m.error.empty()) {
      if (const auto* d = o.if_contains("errorDetail"); d != nullptr && d->is_object())
        m.error = textMember(d->as_object(), "message");
    }
    return m;
  }
  // The client's own lines: "ID: STATUS" for a layer, else a sentence.
  if (const auto colon = line.find(": ");
      colon != std::string_view::npos && isShortDigest(line.substr(0, colon))) {
    m.id = std::string(line.substr(0, colon));
    m.status = std::string(line.substr(colon + 2));
    return m;
  }
  m.status = std::string(line);
  if (line.starts_with("Error")) m.error = m.status;
  return m;
}

bool PullProgress::add(const PullMessage& m) {
  if (!m.error.empty() && error_.empty()) error_ = m.error;
  if (m.status.starts_with("Status: ")) finalStatus_ = m.status;
  const LayerState state = m.id.empty() ? LayerState::None : layerState(m.status);
  // Messages about the whole image stop here, which is why the error and the closing status are
  // taken above.
  if (state == LayerState::None) return false;
  const bool listed = m.status.starts_with("Pulling fs layer") || m.status.starts_with("Waiting") ||
                      m.status.starts_with("Already exists");
  // The first layer message of another kind, such as "Downloading", ends the listing for good;
  // nothing sets it back to true.
  if (!listed) listing_ = false;
  Layer& layer = layers_[m.id];
  if (state == LayerState::Downloaded) {
    layer.done = true;
    if (layer.total >= 0) layer.current = layer.total;
  } else if (m.status.starts_with("Downloading") && !layer.done) {
    if (m.total > 0) layer.total = m.total;
    if (m.current >= 0) layer.current = m.current;
  }
  const PullFigure next = compute();
  const bool changed = next.layersDone != figure_.layersDone ||
                       next.layersTotal != figure_.layersTotal ||
                       next.bytesDone != figure_.bytesDone ||
                       next.bytesTotal != figure_.bytesTotal || next.percent != figure_.percent;
  figure_ = next;
  return changed;
}

PullFigure PullProgress::compute() const {
  PullFigure f;
  f.layersTotal = static_cast<int>(layers_.size());
  bool sizesKnown = true;  // every layer still to come has its size
  double layerShare = 0;
  for (const auto& [id, l] : layers_) {
    if (l.done) ++f.layersDone;
    if (l.total >= 0) {
      f.bytesTotal = (f.bytesTotal < 0 ? 0 : f.bytesTotal) + l.total;
      f.bytesDone = (f.bytesDone < 0 ? 0 : f.bytesDone) + std::min(l.current, l.total);
    } else if (!l.done) {
      // A finished layer without a size, such as one already present, does not matter here: none
      // of its bytes are still to come.
      sizesKnown = false;
    }
    layerShare += l.done ? 1.0 : (l.total > 0 ? static_cast<double>(l.current) / l.total : 0.0);
  }
  // With one layer done without a size and two of 100 bytes at 50 and 0, the bytes give 50/200, so
  // 25. If the last one's size were unknown, the layers would give (1 + 0.5 + 0) / 3, so 50.
  int percent = 0;
  if (f.layersTotal > 0) {
    // Bytes tell the truth once every remaining layer's size is known;
    // before that, each layer counts the same.
    const double share = sizesKnown && f.bytesTotal > 0
                             ? static_cast<double>(f.bytesDone) / static_cast<double>(f.bytesTotal)
                             : layerShare / f.layersTotal;
    percent = static_cast<int>(share * 100);
    // All the bytes can be in before the last layer is reported as done; 100 is kept for that
    // moment.
    if (f.layersDone < f.layersTotal) percent = std::min(percent, 99);
    if (f.layersDone == f.layersTotal) percent = 100;
  }
  // A layer named late enlarges the total and would pull the figure down, say from 40 to 30; after
  // the listing it stays at 40.
  f.percent = listing_ ? percent : std::max(percent, figure_.percent);
  return f;
}

bool PullProgress::downloadedNewer() const {
  return finalStatus_.starts_with("Status: Downloaded newer image");
}

}  // namespace orvane::apps
