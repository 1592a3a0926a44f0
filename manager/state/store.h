// The manager's state directory: the few files that must outlive a restart
// and a redeploy of the container (generated secrets, installation settings,
// accepted host keys). One folder, readable by root only; each file is
// replaced whole (written beside, then renamed), so a crash never leaves a
// half-written file behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvane::state {

// Where the shipped manager keeps its state; the deployment mounts a named
// volume there.
inline constexpr std::string_view kDefaultDir = "/var/lib/orvane-manager";

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  // The path of a file of the store (name is a plain file name).
  std::string path(std::string_view name) const;

  // The file's content, or nothing when it does not exist.
  Expected<std::optional<std::string>> read(std::string_view name) const;
  // Replaces the file atomically with the given mode, creating the folder
  // (0700) first when needed.
  Status write(std::string_view name, std::string_view content, mode_t mode = 0600) const;
  // Creates the file empty (and the folder) when it does not exist yet; an
  // existing file, which another writer may be appending to, is left alone.
  Status touch(std::string_view name, mode_t mode = 0600) const;
  // Creates the folder, or makes the existing one readable by its owner
  // only (0700): an image may have made it 0755, and a volume keeps that.
  Status secure() const;

 private:
  Status ensureDir() const;

  const std::string dir_;
};

std::unique_ptr<Store> NewStore(std::string dir = std::string(kDefaultDir));

}  // namespace orvane::state
