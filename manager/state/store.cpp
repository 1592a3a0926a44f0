/*
 * Keeps small named files in one directory. Reads use the path as it is, while write and touch
 * first call ensureDir, so the directory appears with the first file stored.
 */
#include "manager/state/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"

namespace orvane::state {

std::string Store::path(std::string_view name) const {
  std::string p = dir_;
  // "/data" and "/data/" both give "/data/name"; the empty test also keeps back() from being
  // called on an empty string.
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

Status Store::ensureDir() const {
  // An existing entry counts as success and keeps its mode, which is why secure adds a chmod.
  // mkdir makes one level only, so the parent must exist.
  if (::mkdir(dir_.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return Error("mkdir " + dir_ + ": " + errnoText(errno));
}

Status Store::secure() const {
  if (Status s = ensureDir(); !s) return s;
  if (::chmod(dir_.c_str(), 0700) != 0) return Error("chmod " + dir_ + ": " + errnoText(errno));
  return {};
}

Expected<std::optional<std::string>> Store::read(std::string_view name) const {
  return file::readIfExists(path(name));
}

Status Store::write(std::string_view name, std::string_view content, mode_t mode) const {
  if (Status s = ensureDir(); !s) return s;
  return file::writeAtomic(path(name), content, mode);
}

Status Store::touch(std::string_view name, mode_t mode) const {
  if (Status s = ensureDir(); !s) return s;
  const std::string p = path(name);
  // O_EXCL makes creation a single step: if another process creates the file first, open fails
  // with EEXIST, which counts as success.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno != EEXIST) return Error("open " + p + ": " + errnoText(errno));
  if (fd >= 0) ::close(fd);
  return {};
}

std::unique_ptr<Store> NewStore(std::string dir) {
  return std::make_unique<Store>(std::move(dir));
}

}  // namespace orvane::state
