// Judges shell commands that come from outside the manager's own code (the
// user, the assistant, application actions): first a list of dangerous text
// patterns searched anywhere in the command, then an allow-list applied to
// the first word of the first pipeline stage (after a leading sudo and its
// options). Immutable once built; safe to share between threads.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"

namespace orvane::security {

class Validator {
 public:
  // Nothing on acceptance; otherwise one of "commande vide", "pattern
  // dangereux detecte dans la commande: %s", "impossible d'extraire la
  // commande de base", "commande non autorisee: %s". The text judged is the
  // command up to its first NUL, as bash would read it; when that passes, a
  // command holding a NUL is refused with "octet nul interdit dans la
  // commande".
  Status Validate(std::string_view command) const;

  // The word the allow-list judges: the first word before any "|", or after
  // sudo and its options; "sudo-empty", "sudo-shell-blocked" or
  // "sudo-flags-only" for the sudo forms that name no command.
  static std::string extractBaseCommand(std::string_view command);

  std::size_t patternCount() const { return dangerousPatterns.size(); }

 private:
  friend Expected<Validator> NewValidator();
  Validator() = default;
  Status judge(std::string_view command) const;

  std::unordered_set<std::string> allowedCommands;
  std::vector<std::unique_ptr<RE2>> dangerousPatterns;  // tried in order; the text is the error
};

// Fails only if a pattern does not compile.
Expected<Validator> NewValidator();

std::unordered_set<std::string> buildAllowedCommands();
std::vector<std::string_view> dangerousPatternTexts();

}  // namespace orvane::security
