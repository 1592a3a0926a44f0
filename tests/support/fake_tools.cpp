/*
 * Fills a temporary folder with the programs and files a test asks for.
 */
#include "tests/support/fake_tools.h"

#include <filesystem>
#include <fstream>

namespace orvane::testing {

namespace fs = std::filesystem;

void FakeTools::script(const std::string& name, const std::string& body) {
  // The file must exist before its mode is set, as a stream creates it without execute permission.
  file(name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(dir_.path() + "/" + name, fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
}

void FakeTools::link(const std::string& name, const std::string& target) {
  fs::create_symlink(target, dir_.path() + "/" + name);
}

void FakeTools::file(const std::string& name, const std::string& content) {
  // The temporary stream closes at the end of this statement, so a script is complete before it is
  // made executable.
  std::ofstream(dir_.path() + "/" + name) << content;
}

}  // namespace orvane::testing
