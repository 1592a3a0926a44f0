// Where the doubles find their settings: the model server's address, as the
// real programs read OLLAMA_HOST, and small JSON files placed beside the
// program. The manager runs its commands with a fixed environment, so a file
// next to a fake tool is the only way a test can reach it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::doubles {

struct HostPort {
  std::string host;  // numeric: "127.0.0.1", "::1", "0.0.0.0"
  int port = 0;

  // "127.0.0.1:11434", "[::1]:11434".
  std::string text() const;
};

// Reads an OLLAMA_HOST value: "", "host", "host:port", "scheme://host:port",
// "[::1]:port", ":port". Missing parts default to 127.0.0.1 and 11434 (80 or
// 443 after an explicit http:// or https://); "localhost" becomes 127.0.0.1.
HostPort parseHost(std::string_view value);

// The folders that may hold this program's settings, most specific first: the
// folder of the name it was started by (looked up in PATH when it has no
// "/"), then the folder of the file actually running (/proc/self/exe).
std::vector<std::string> programFolders(std::string_view argv0);

// The text of the first file called name in programFolders(argv0), with its
// path; nothing when there is none.
struct FoundFile {
  std::string path;
  std::string text;
};
std::optional<FoundFile> readBesideProgram(std::string_view argv0, std::string_view name);

}  // namespace orvane::doubles
