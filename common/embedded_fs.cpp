/*
 * Keeps a vector of entries sorted by path, which the binary searches in find and isDir depend on.
 * Directories are nothing but path prefixes, so an empty one cannot exist. Entries hold views, so
 * a subtree copies no file contents.
 */
#include "common/embedded_fs.h"

#include <algorithm>

namespace orvane {

EmbeddedFS::EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  std::sort(files_.begin(), files_.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
}

Expected<EmbeddedFS> EmbeddedFS::sub(std::string_view dir) const {
  EmbeddedFS out;
  const std::string prefix = std::string(dir) + "/";
  for (const EmbeddedFile& f : files_) {
    if (!f.path.starts_with(prefix)) continue;
    EmbeddedFile inside = f;
    // Cutting the same prefix off each match keeps their order, so out is sorted without another
    // sort.
    inside.path = f.path.substr(prefix.size());
    out.files_.push_back(inside);
  }
  if (out.files_.empty()) return Error("open " + std::string(dir) + ": file does not exist");
  return out;
}

bool EmbeddedFS::isFile(std::string_view path) const {
  return read(path).has_value();
}

bool EmbeddedFS::isDir(std::string_view path) const {
  if (path.empty()) return !files_.empty();
  const std::string prefix = std::string(path) + "/";
  // Paths starting with "css/" are adjacent, and none sorts before "css/" itself, so checking one
  // element settles it.
  auto it =
      std::lower_bound(files_.begin(), files_.end(), prefix,
                       [](const EmbeddedFile& f, const std::string& p) { return f.path < p; });
  return it != files_.end() && it->path.starts_with(prefix);
}

std::optional<std::string_view> EmbeddedFS::read(std::string_view path) const {
  const EmbeddedFile* f = find(path);
  if (f == nullptr) return std::nullopt;
  return f->data;
}

const EmbeddedFile* EmbeddedFS::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

std::vector<EmbeddedFS::Entry> EmbeddedFS::list(std::string_view dir) const {
  const std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  std::vector<Entry> out;
  for (const EmbeddedFile& f : files_) {
    if (!f.path.starts_with(prefix)) continue;
    const std::string_view rest = f.path.substr(prefix.size());
    const auto slash = rest.find('/');
    Entry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Looking at the last entry is enough: "css/a" and "css/b" are neighbours and both yield
    // "css".
    if (out.empty() || out.back().name != e.name) out.push_back(std::move(e));
  }
  // Path order is not name order: "a-b/x" sorts before "a/y" because '-' precedes '/', yet "a"
  // belongs before "a-b".
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace orvane
