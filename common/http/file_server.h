// Serves a compiled-in file tree as a web site: "/" gives index.html, a
// directory without index.html gives a listing, ".../index.html" and
// directories or files named with the wrong trailing slash are redirected,
// Content-Type follows the extension (else the first bytes), byte ranges are
// honoured, and a missing file answers "404 page not found".
//
// A file's compressed form goes to clients whose Accept-Encoding takes gzip
// (Content-Encoding: gzip, Vary: Accept-Encoding); ranges then count in the
// compressed bytes. Each form has its own strong entity tag (ETag), answered
// with "Cache-Control: no-cache", so browsers revalidate every time: a
// matching If-None-Match gets 304 without a body, If-Match and If-Range are
// judged on the tag. The files have no modification time: no Last-Modified
// and nothing judged on dates.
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
                    const EmbeddedFile& file) const;
  void listDirectory(ResponseWriter& w, std::string_view dir) const;

  EmbeddedFS root_;
};

// The Content-Type of a file extension (".js"), or "" if unknown.
std::string_view typeByExtension(std::string_view ext);

}  // namespace orvane::http
