// The model server's command line ("ollama list", "ps", "pull", "rm",
// "--version"): a client of the server at OLLAMA_HOST, else at the "host" of
// an ollama.json beside the program, else at 127.0.0.1:11434. Output and exit
// statuses follow the real program: tables on standard output, "Error: ..."
// on standard error and status 1 on failure.
#pragma once

#include <string>
#include <vector>

namespace orvane::doubles {

// args: what follows the program name ("list", "pull", "mistral:7b"...).
int runOllamaCommand(const std::string& argv0, const std::vector<std::string>& args);

}  // namespace orvane::doubles
