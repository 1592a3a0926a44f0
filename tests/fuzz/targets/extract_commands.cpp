// Command extraction from the model's answers, on any text: each command is
// one line (a run button runs exactly what it shows), none is empty, none
// comes twice, and the "done" chunk that carries them is valid JSON.
#include <set>

#include "manager/ollama/client.h"
#include "manager/ollama/extract.h"
#include "tests/fuzz/support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto commands = ollama::ExtractCommands(answer);
  std::set<std::string_view> seen;
  for (const auto& c : commands) {
    fuzz::check(!c.empty(), "no extracted command is empty");
    fuzz::check(c.find('\n') == std::string::npos, "an extracted command is one line", c);
    fuzz::check(seen.insert(c).second, "no command is extracted twice", c);
  }
  const auto chunk = fuzz::checkEncodes(ollama::StreamChunk{"done", "", commands}, "done chunk");
  const auto* listed = chunk.as_object().if_contains("commands");
  fuzz::check((listed != nullptr) == !commands.empty(),
              "the done chunk lists the commands exactly when there are some");
  if (listed != nullptr) {
    fuzz::check(listed->as_array().size() == commands.size(), "the done chunk lists every command");
  }
  return 0;
}
