// Whole-file reading and atomic replacement. A replaced file is written to a
// temporary name in the same folder, synced and renamed over the old one, so
// readers see either the old content or the new, never a mix or a truncated
// file. Errors carry the system's text in lower case ("open x: permission
// denied").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvane::file {

// The content of path; nothing when it does not exist.
Expected<std::optional<std::string>> readIfExists(const std::string& path);

// Writes content to path atomically with the given mode.
Status writeAtomic(const std::string& path, std::string_view content, mode_t mode);

}  // namespace orvane::file
