// The command validator, on any text. bash is handed the text as a C
// string, so it reads it only up to the first NUL:
// - a command the validator accepts holds no NUL;
// - when what bash would read is refused, the text is refused for the same
//   reason;
// - every refusal is one of the validator's messages.
#include "manager/security/validator.h"

#include <string>

#include "tests/fuzz/support.h"

using namespace orvane;

namespace {

bool knownRefusal(const std::string& m) {
  return m == "commande vide" || m == "impossible d'extraire la commande de base" ||
         m == "octet nul interdit dans la commande" ||
         m.starts_with("pattern dangereux detecte dans la commande: ") ||
         m.starts_with("commande non autorisee: ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const security::Validator validator = *security::NewValidator();
  const std::string_view command(reinterpret_cast<const char*>(data), size);
  const std::string_view asBashReadsIt = command.substr(0, command.find('\0'));

  const Status verdict = validator.Validate(command);
  const Status bashVerdict = validator.Validate(asBashReadsIt);
  if (verdict) {
    fuzz::check(command.find('\0') == std::string_view::npos,
                "a command the validator accepts holds no NUL");
  } else {
    fuzz::check(knownRefusal(verdict.error().message()), "a refusal is one of the known messages",
                verdict.error().message());
  }
  if (!bashVerdict) {
    fuzz::check(!verdict && verdict.error() == bashVerdict.error(),
                "what bash would read is refused: the text is refused for the same reason",
                bashVerdict.error().message());
  }
  return 0;
}
