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

// One file and what the build made of it. Everything lives as long as the
// program.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
  // A strong entity tag of data, quoted ("\"3f2a...\""); empty when none was
  // made.
  std::string_view etag = {};
  // data as one gzip stream, when that is smaller; else empty.
  std::string_view gzip = {};
  // A strong entity tag of gzip, different from etag.
  std::string_view gzipEtag = {};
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
  // The file at path (its path relative to this tree), or null.
  const EmbeddedFile* find(std::string_view path) const;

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
