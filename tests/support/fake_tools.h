// A folder of fake programs for ManagerOptions::shadow: scripts written by
// the test, or links to the doubles. Scripts find their own folder with
// `dirname "$0"` (inside the manager's namespace it is the shadowed system
// folder), which is where they can leave traces for the test to read.
#pragma once

#include <string>

#include "tests/support/log_capture.h"

namespace orvane::testing {

class FakeTools {
 public:
  // A /bin/sh script named name with the given body.
  void script(const std::string& name, const std::string& body);
  // A link named name to an existing program.
  void link(const std::string& name, const std::string& target);
  // A file in the folder (a double's configuration, say).
  void file(const std::string& name, const std::string& content);
  const std::string& path() const { return dir_.path(); }
  std::string read(const std::string& name) const { return readFile(dir_.path() + "/" + name); }

 private:
  TempDir dir_;
};

}  // namespace orvane::testing
