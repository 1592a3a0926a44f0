// Turns a finished assistant answer (Markdown) into the shell commands the
// dashboard offers to run: each fenced code block (untagged or tagged bash,
// sh, shell or zsh) becomes one command, its lines joined with " && ", then
// each "CMD:" line; first occurrences only, in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::ollama {

// A "CMD:" with nothing but white space after it gives no command: there is
// nothing to run.
std::vector<std::string> ExtractCommands(std::string_view answer);

}  // namespace orvane::ollama
