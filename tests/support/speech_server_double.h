// The speech-server double (tests/doubles, "orvane-double whisper") as a
// child process on 127.0.0.1:9000 of the calling thread's network namespace
// (a PrivateNetwork's), scripted with a scenario and questioned about the
// uploads it received.
#pragma once

#include <sys/types.h>

#include <boost/json/array.hpp>
#include <string>

#include "tests/support/log_capture.h"

namespace orvane::testing {

class SpeechServerDouble {
 public:
  explicit SpeechServerDouble(const std::string& scenario = "{}", int port = 9000);
  ~SpeechServerDouble();
  SpeechServerDouble(const SpeechServerDouble&) = delete;
  SpeechServerDouble& operator=(const SpeechServerDouble&) = delete;

  int port() const { return port_; }
  void setScenario(const std::string& scenario);
  // The uploads received: content_type, bytes, hash, outcome.
  boost::json::array uploads();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_;
};

// The double's hash of bytes (FNV-1a, 64 bits, 16 hex digits).
std::string speechHash(const std::string& bytes);

}  // namespace orvane::testing
