// Serves a compiled-in file tree as a web site: "/" gives index.html, a
// directory without index.html gives a listing, ".../index.html" and
// directories or files named with the wrong trailing slash are redirected,
// Content-Type follows the extension (else the first bytes), byte ranges are
// honoured, and a missing file answers "404 page not found". The files have
// no modification time, so no Last-Modified and no conditional answers.
#pragma once

#include "common/embedded_fs.h"
#include "common/http/message.h"

namespace orvane::http {

class FileServer {
 public:
  explicit FileServer(EmbeddedFS root) : root_(std::move(root)) {}

  // Never blocks: the files are in memory.
  void serve(ResponseWriter& w, const Request& r) const;

 private:
  void serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                    std::string_view data) const;
  void listDirectory(ResponseWriter& w, std::string_view dir) const;

  EmbeddedFS root_;
};

// The Content-Type of a file extension (".js"), or "" if unknown.
std::string_view typeByExtension(std::string_view ext);

}  // namespace orvane::http
