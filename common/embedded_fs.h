// A read-only tree of files compiled into the program (see cmake/embed.cmake).
// Paths are relative and slash-separated ("css/style.css"); the root is "".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvane {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;  // lives as long as the program
};

class EmbeddedFS {
 public:
  EmbeddedFS() = default;
  explicit EmbeddedFS(std::span<const EmbeddedFile> files);

  // The files below dir, with paths relative to it; an error when dir holds
  // no file.
  Expected<EmbeddedFS> sub(std::string_view dir) const;

  bool isFile(std::string_view path) const;
  bool isDir(std::string_view path) const;
  std::optional<std::string_view> read(std::string_view path) const;

  struct Entry {
    std::string name;
    bool dir;
  };
  // The entries directly inside dir, sorted by name.
  std::vector<Entry> list(std::string_view dir) const;

 private:
  std::vector<EmbeddedFile> files_;  // sorted by path
};

}  // namespace orvane
