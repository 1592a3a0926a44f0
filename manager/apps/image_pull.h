// Downloads an image through the container engine's API on its socket
// (POST /images/create), which reports each layer's bytes as they come; the
// engine's command-line client gives no byte counts without a terminal. The
// download has no overall time limit: it ends when the engine has said
// nothing for the idle limit (10 minutes), when the caller's context ends,
// or when the engine is done. Each download leaves one audit line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/duration.h"
#include "manager/apps/pull_progress.h"
#include "manager/executor/executor.h"

namespace orvane::apps {

struct PullOptions {
  std::string socket = "/var/run/docker.sock";
  Duration idle = std::chrono::minutes(10);
  // Progress reports are at least this far apart (the last one excepted).
  Duration interval = std::chrono::milliseconds(250);
};

struct PullResult {
  bool ok = false;
  std::string error;        // why it failed, "" when ok
  std::string finalStatus;  // the engine's closing words
  bool newer = false;       // the engine downloaded a newer image
  PullFigure figure;        // the last overall figure
};

// The repository and the tag (or "sha256:..." digest) of a reference;
// "latest" when it names neither (the engine would pull every tag).
std::pair<std::string, std::string> splitReference(std::string_view image);

class ImagePuller {
 public:
  using Report = std::function<void(const PullFigure&)>;

  ImagePuller(executor::Executor& exec, PullOptions options);

  // Downloads image, calling report with the overall figure when it
  // changes (at most once per interval). report may be empty.
  PullResult Pull(const Context& ctx, std::string_view image, const Report& report) const;

  const PullOptions& options() const { return options_; }

 private:
  executor::Executor& exec_;
  const PullOptions options_;
};

}  // namespace orvane::apps
