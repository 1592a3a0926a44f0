// What the container engine says while it downloads an image, read from
// either of its forms: the JSON lines of its API ("status", "id",
// "progressDetail" with "current" and "total" bytes, "error") or the lines
// its command-line client prints without a terminal ("ID: Pull complete",
// no byte counts). PullProgress folds the per-layer messages into one
// overall figure that only goes up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::apps {

// One message of the engine about a pull.
struct PullMessage {
  std::string id;             // the layer's short digest; "" for messages about the whole image
  std::string status;         // "Downloading", "Pull complete", "Status: ...", ...
  std::int64_t current = -1;  // bytes, -1 when not given
  std::int64_t total = -1;
  std::string error;  // set when the engine reports a failure
};

// The message of one line; nothing for an empty or unreadable line.
std::optional<PullMessage> parsePullLine(std::string_view line);

// The overall state of a pull.
struct PullFigure {
  int layersDone = 0;   // downloaded (or already present)
  int layersTotal = 0;  // known so far
  // Sums over the layers whose size the engine gave; -1 when none.
  std::int64_t bytesDone = -1;
  std::int64_t bytesTotal = -1;
  int percent = 0;  // 0..100, never lower than an earlier figure once listed
};

class PullProgress {
 public:
  // Takes one message; true when the overall figure changed.
  bool add(const PullMessage& m);
  const PullFigure& figure() const { return figure_; }
  // True while the engine only lists the layers (to fetch, waiting, already
  // here): the figure may still fall as layers are named, so it is not
  // worth showing yet.
  bool listing() const { return listing_; }
  // The engine's closing words ("Status: Downloaded newer image for ..."),
  // and whether they say that a newer image came.
  const std::string& finalStatus() const { return finalStatus_; }
  bool downloadedNewer() const;
  // The first error the engine reported, "" when none.
  const std::string& error() const { return error_; }

 private:
  struct Layer {
    bool done = false;
    std::int64_t current = 0;
    std::int64_t total = -1;
  };
  PullFigure compute() const;

  std::map<std::string, Layer> layers_;
  PullFigure figure_;
  std::string finalStatus_;
  std::string error_;
  bool listing_ = true;
};

}  // namespace orvane::apps
