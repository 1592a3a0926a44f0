/*
 * Checks how a store creates its folder, replaces files and reports failures, working in a real
 * temporary folder. Content is read back through the store, while permissions and leftover files
 * are looked up in the file system itself. A missing file reads as a success without a value,
 * whereas a path that cannot be read is an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "manager/state/store.h"
#include "tests/support/log_capture.h"

namespace orvane::state {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
// stat fails, the test is marked failed and the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StateStore, TouchCreatesOnceAndKeepsWhatIsThere) {
  testing::TempDir tmp;
  Store store(tmp.path() + "/state");
  ASSERT_TRUE(store.touch("known_hosts").ok());
  EXPECT_EQ(modeOf(store.dir()), 0700u);
  EXPECT_EQ(modeOf(store.path("known_hosts")), 0600u);
  // The fallback text tells an empty file from an absent one, which would give "missing".
  EXPECT_EQ(store.read("known_hosts")->value_or("missing"), "");
  ASSERT_TRUE(store.write("known_hosts", "localhost ssh-ed25519 AAAA\n").ok());
  ASSERT_TRUE(store.touch("known_hosts").ok());
  EXPECT_EQ(store.read("known_hosts")->value_or(""), "localhost ssh-ed25519 AAAA\n");
  Store blocked("/proc/orvane-state");  // no folder can be made there
  EXPECT_FALSE(blocked.touch("known_hosts").ok());
}

TEST(StateStore, CreatesTheFolderPrivateAndReplacesFilesWhole) {
  testing::TempDir tmp;
  Store store(tmp.path() + "/state");

  auto missing = store.read("secrets");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store.write("secrets", "first\n").ok());
  EXPECT_EQ(modeOf(store.dir()), 0700u);
  EXPECT_EQ(modeOf(store.path("secrets")), 0600u);

  // The mode applies to a file that is already there too: 0600 becomes 0640.
  ASSERT_TRUE(store.write("secrets", "second", 0640).ok());
  auto back = store.read("secrets");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->value_or(""), "second");
  EXPECT_EQ(modeOf(store.path("secrets")), 0640u);
  // Nothing but the file itself: no temporary left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.dir()), fs::directory_iterator()), 1);
}

TEST(StateStore, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  testing::TempDir tmp;
  Store store(tmp.path());
  ASSERT_TRUE(store.write("known_hosts", "kept").ok());
  // A folder where the file should go: the rename fails.
  fs::create_directory(store.path("blocked"));
  fs::create_directory(store.path("blocked") + "/x");
  const Status s = store.write("blocked", "new");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("rename " + store.path("blocked") + ": "), std::string::npos)
      << s.error().message();
  EXPECT_EQ(store.read("known_hosts")->value_or(""), "kept");
  std::size_t files = 0;
  // Adding the bool counts regular files only, so the blocked folder is left out and a leftover
  // temporary would make 2.
  for (const auto& e : fs::directory_iterator(store.dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(StateStore, ReadErrorsSayWhatFailedInLowerCase) {
  testing::TempDir tmp;
  Store store(tmp.path());
  fs::create_directory(store.path("dir"));
  auto r = store.read("dir");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + store.path("dir") + ": is a directory");
}

}  // namespace
}  // namespace orvane::state
