/*
 * Redirects the process log into an unnamed temporary file and restores it afterwards, beside
 * helpers for temporary folders and whole-file reads.
 */
#include "tests/support/log_capture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/log.h"

namespace orvane::testing {

LogCapture::LogCapture() : file_(std::tmpfile()), old_(log::redirect(fileno(file_))) {}

LogCapture::~LogCapture() {
  // The log must leave this descriptor before the file is closed.
  log::redirect(old_);
  std::fclose(file_);
}

std::string LogCapture::text() {
  std::string out;
  char buf[4096];
  const long end = std::ftell(file_);
  std::rewind(file_);
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
  // The log's descriptor shares its offset with this stream, so the position is put back after
  // reading.
  std::fseek(file_, end, SEEK_SET);
  return out;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/orvane-unit-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing, as a destructor must not.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvane::testing
