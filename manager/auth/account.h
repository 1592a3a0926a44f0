// Whether an account of the workstation may sign in: it must log in over SSH
// to the workstation itself with its password, and belong to the group sudo
// (or be root). The check goes the way settings changes reach the host:
// "sshpass -e ssh ... -l USER localhost id -nG", the password only in
// sshpass's environment, the host key checked against the state folder's
// known_hosts. Key, agent and host-based logins are turned off for it, so
// that only the password can open the session. The groups that id prints
// come from a session the account itself shapes (its shell's start-up files
// may print anything), so when the host's account files are readable (the
// host's /etc mounted at /host-etc) the group must also list the account
// there. Nothing of the password is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "manager/executor/executor.h"
#include "manager/state/store.h"

namespace orvane::auth {

enum class Verdict {
  Admin,        // the password opens a session and the account is in sudo
  NotAdmin,     // the password is right, the account is not in sudo
  Refused,      // no session: unknown account, wrong password, no login allowed
  Unavailable,  // the check itself could not be made (no SSH server, time limit)
};

struct AccountCheck {
  Verdict verdict;
  std::string reason;  // for the process log when Unavailable
};

// A POSIX account name: a letter or "_", then letters, digits, ".", "_" or
// "-" (a final "$" allowed), 32 characters at most.
bool isAccountName(std::string_view name);

// The groups an "id -nG" output names: the words of its last line that is
// not empty (start-up files of the account may print before it).
std::vector<std::string> groupsFromId(std::string_view output);

// Whether the account files of etcDir (group, passwd) list user in group, as
// a member or by its primary group; nothing when etcDir has no group file.
std::optional<bool> hostGroupMember(const std::string& etcDir, std::string_view user,
                                    std::string_view group);

// The local command of the check.
std::string checkCommand(std::string_view user, std::string_view knownHosts);

class Accounts {
 public:
  // hostEtc: where the host's /etc is seen; limit bounds one check.
  Accounts(executor::Executor& exec, const state::Store& state, std::string hostEtc,
           Duration limit);

  AccountCheck check(const Context& ctx, std::string_view user, std::string_view password);

 private:
  executor::Executor& exec_;
  const state::Store& state_;
  const std::string hostEtc_;
  const Duration limit_;
};

}  // namespace orvane::auth
