/*
 * Works out which address to use and finds files lying next to the program. parseHost peels a
 * value from the outside in: scheme, path, port, then brackets, and HostPort::text puts the
 * brackets back. readBesideProgram tries the folders from programFolders in order and returns the
 * first file that opens.
 */
#include "tests/doubles/locate.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/strings.h"

namespace orvane::doubles {

namespace fs = std::filesystem;

std::string HostPort::text() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

HostPort parseHost(std::string_view value) {
  value = text::trimSpace(value);
  int defaultPort = 11434;
  if (const auto scheme = value.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = value.substr(0, scheme);
    if (name == "http") defaultPort = 80;
    if (name == "https") defaultPort = 443;
    value.remove_prefix(scheme + 3);
  }
  value = value.substr(0, value.find('/'));

  HostPort out{"127.0.0.1", defaultPort};
  std::string_view host = value;
  // A port only follows the last colon outside brackets: "::1" alone has none.
  const auto colon = value.rfind(':');
  const bool bracketed = value.starts_with('[');
  // Without brackets a port needs a single colon: in "::1" the first and last differ, so no port
  // is read. In "[::1]:8080" the text before the last colon ends with "]", so 8080 is the port.
  if (colon != std::string_view::npos &&
      (bracketed ? value.substr(0, colon).ends_with(']') : value.find(':') == colon)) {
    int port = 0;
    const std::string_view digits = value.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      out.port = port;
      host = value.substr(0, colon);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty host, as in ":8080", keeps the default address and only changes the port.
  if (!host.empty() && host != "localhost") out.host = std::string(host);
  return out;
}

std::vector<std::string> programFolders(std::string_view argv0) {
  std::vector<std::string> folders;
  auto add = [&](const fs::path& file) {
    std::string dir = file.parent_path().string();
    if (dir.empty()) dir = ".";
    for (const auto& f : folders) {
      if (f == dir) return;
    }
    folders.push_back(std::move(dir));
  };
  if (argv0.find('/') != std::string_view::npos) {
    add(fs::path(argv0));
  } else if (const char* path = std::getenv("PATH")) {
    for (std::string_view dir : text::split(path, ":")) {
      // An empty PATH entry stands for the current folder.
      if (dir.empty()) dir = ".";
      const fs::path candidate = fs::path(dir) / argv0;
      if (::access(candidate.c_str(), X_OK) == 0) {
        add(candidate);
        break;
      }
    }
  }
  std::error_code ec;
  // The error_code form does not throw when the link can't be read; that folder is then left out.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) add(self);
  return folders;
}

std::optional<FoundFile> readBesideProgram(std::string_view argv0, std::string_view name) {
  for (const std::string& dir : programFolders(argv0)) {
    const std::string path = (fs::path(dir) / name).string();
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return FoundFile{path, text.str()};
  }
  return std::nullopt;
}

}  // namespace orvane::doubles
