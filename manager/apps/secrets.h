// The passwords of the catalogue's services: generated for this installation
// on first need from the system's random source, kept in the manager's state
// folder (one file per service, "catalogue-NAME.env", "VARIABLE=value" lines,
// mode 0600) so that a reinstalled service finds the password its data was
// made with. A value leaves this module only as an environment entry for the
// container engine's client; mask() hides every saved value in a text, and
// the executor applies it to whatever a command gives back or logs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "manager/apps/models.h"
#include "manager/state/store.h"

namespace orvane::apps {

class Secrets {
 public:
  explicit Secrets(const state::Store& store) : store_(store) {}

  // "VARIABLE=value" for each password variable of the entry, generating and
  // saving the missing ones first.
  Expected<std::vector<std::string>> ensure(const PersistentService& s);
  // The values saved for a service (none generated); empty when none.
  std::vector<std::string> saved(std::string_view service) const;
  // The same, by variable name.
  std::map<std::string, std::string> savedValues(std::string_view service) const;
  // The text with every saved password of the catalogue, and whatever
  // follows `"VARIABLE=` for each of its password variables, masked (see
  // maskSecrets). Read from the state folder at each call, so that a value
  // saved or changed there is masked at once.
  std::string mask(std::string text) const;

  static std::string fileName(std::string_view service);

 private:
  const state::Store& store_;
  std::mutex mu_;  // one generation at a time, so two installs agree on a value
};

// A fresh password: 32 letters and digits from the system's random source.
Expected<std::string> generatePassword();

// The text with every value, and whatever follows `"VARIABLE=` up to the
// closing quote for each variable, replaced by as many "*": the text keeps
// its length and its JSON stays valid.
std::string maskSecrets(std::string text, const std::vector<std::string>& variables,
                        const std::vector<std::string>& values);

}  // namespace orvane::apps
