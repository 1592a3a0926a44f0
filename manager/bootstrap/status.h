// The bootstrap's progress as the dashboard polls it: one record (running,
// phase, sentence, percentage, last error) behind a reader/writer lock, so a
// status request always sees the five fields of one moment. Every change
// but an error is logged as a "[Bootstrap]" line.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/json.h"

namespace orvane::bootstrap {

struct Status {
  bool Running = false;
  std::string Step;    // "Installation", "Docker", "Ollama", "Modele" or "Termine"
  std::string Detail;  // what is being done, in French
  int Progress = 0;    // percentage
  std::string Error;   // the last error; left out of the JSON when empty
};

void toJson(json::Writer& w, const Status& s);

class Manager {
 public:
  // A copy taken under the read lock.
  Status GetStatus() const;

  // Replaces step, detail and progress (running and error unchanged) and logs
  // "[Bootstrap] [P%] step - detail".
  void setStatus(std::string_view step, std::string_view detail, int progress);
  // Replaces the error; logs nothing (the caller logs it with its context).
  void setError(std::string_view text);
  void setRunning(bool running);
  // The end of the installation task: not running, "Termine", progress 100;
  // an error left by a step stays.
  void finish();

 private:
  mutable std::shared_mutex mu;
  Status status;
};

}  // namespace orvane::bootstrap
