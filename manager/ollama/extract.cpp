/*
 * Goes over the answer twice with RE2, first for fenced blocks and then for "CMD:" lines, so a
 * command from a block comes first even when a marker stands above it. Both passes feed one helper
 * that drops empty and repeated commands.
 */
#include "manager/ollama/extract.h"

#include <re2/re2.h>

#include <unordered_set>

#include "common/strings.h"

namespace orvane::ollama {

std::vector<std::string> ExtractCommands(std::string_view answer) {
  // The lazy group stops at the first closing fence; a greedy one would swallow the text between
  // two blocks.
  static const RE2 kBlock(R"((?s)```(?:bash|sh|shell|zsh)?\s*\n(.*?)\n\s*```)");
  static const RE2 kMarker(R"((?m)^CMD:\s*(.+)$)");

  std::vector<std::string> commands;
  std::unordered_set<std::string> taken;
  auto add = [&](std::string command) {
    if (command.empty() || taken.contains(command)) return;
    taken.insert(command);
    commands.push_back(std::move(command));
  };

  re2::StringPiece input(answer.data(), answer.size());
  re2::StringPiece body;
  while (RE2::FindAndConsume(&input, kBlock, &body)) {
    std::string joined;
    for (std::string_view line :
         text::split(text::trimSpace(std::string_view(body.data(), body.size())), "\n")) {
      line = text::trimSpace(line);
      // The lines "$ cd /srv", "# note" and "ls" give "cd /srv && ls".
      if (line.empty() || line.starts_with("#")) continue;
      if (line.starts_with("$ ")) line.remove_prefix(2);
      if (!joined.empty()) joined += " && ";
      joined += line;
    }
    add(std::move(joined));
  }

  // The first pass consumed input, so the second starts again on the full answer.
  input = re2::StringPiece(answer.data(), answer.size());
  re2::StringPiece marker;
  while (RE2::FindAndConsume(&input, kMarker, &marker)) {
    add(std::string(text::trimSpace(std::string_view(marker.data(), marker.size()))));
  }
  return commands;
}

}  // namespace orvane::ollama
