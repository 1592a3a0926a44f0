/*
 * Reads whole files and replaces them by rename, on raw descriptors, resuming reads and writes
 * that a signal interrupts.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace orvane::file {

namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + errnoText(err));
}

// write may take only part of data, so the loop offers the rest again. On false, errno still holds
// the cause.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Expected<std::optional<std::string>> readIfExists(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return sysError("open", path, errno);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Status writeAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const auto slash = path.rfind('/');
  // The slash stays in dir: "a/b" gives "a/.b.XXXXXX", and a bare "b" gives "..b.XXXXXX" in the
  // current folder.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "." + base + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return sysError("open", tmp, errno);
  // Removes the temporary file on every failure path.
  struct Cleanup {
    const std::string& name;
    bool armed = true;
    // Runs after the returned Error is built, so unlink cannot change the errno it reports.
    ~Cleanup() {
      if (armed) ::unlink(name.c_str());
    }
  } cleanup{tmp};
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode regardless of the umask.
  if (::fchmod(fd.get(), mode) != 0) return sysError("chmod", tmp, errno);
  if (!writeAll(fd.get(), content)) return sysError("write", tmp, errno);
  // Must come before the rename, or a crash could leave the new name on content that had not
  // reached the disk.
  if (::fsync(fd.get()) != 0) return sysError("sync", tmp, errno);
  if (::close(fd.release()) != 0) return sysError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", path, errno);
  // The rename has used up the temporary name, so nothing is left to unlink.
  cleanup.armed = false;
  return {};
}

}  // namespace orvane::file
