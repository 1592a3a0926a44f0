// The assistant's two system prompts (French, without accented letters).
#pragma once

#include <string_view>

namespace orvane::ollama {

// The prompt of the expert mode and of the safe ("dummy") mode; they share
// everything but their closing section.
std::string_view expertPrompt();
std::string_view safePrompt();

}  // namespace orvane::ollama
