// Where the downloadable root certificate is read from: the first readable
// of the host's copy and the manager's own.
#include <gtest/gtest.h>

#include <fstream>

#include "manager/certs/authority.h"
#include "tests/support/log_capture.h"

namespace orvane::certs {
namespace {

TEST(RootCert, FirstReadablePathWins) {
  testing::TempDir dir;
  const std::string host = dir.path() + "/host-etc.crt", own = dir.path() + "/etc.crt";
  const std::vector<std::string> paths = {host, own};

  auto r = readRootCert(paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + own + ": no such file or directory");

  std::ofstream(own) << "own\n";
  r = readRootCert(paths);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "own\n");

  const std::string bytes("host\0\xff\n", 7);  // served unchanged
  std::ofstream(host, std::ios::binary) << bytes;
  r = readRootCert(paths);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes);
}

}  // namespace
}  // namespace orvane::certs
