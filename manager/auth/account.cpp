/*
 * Decides whether a name and password belong to an administrator of the workstation by opening an
 * SSH session to localhost and reading the groups it prints. Accounts::check validates the name,
 * runs the command built by checkCommand under a time limit, and sorts the exit code into a
 * Verdict before it looks at any group. An account other than root that id places in the admin
 * group is then looked up in the host's own account files, whose answer, if there is one, replaces
 * that of id.
 */
#include "manager/auth/account.h"

#include <algorithm>

#include "common/file.h"
#include "common/strings.h"
#include "manager/settings/settings.h"

namespace orvane::auth {

namespace {

using text::shellQuote;

constexpr std::string_view kAdminGroup = "sudo";
constexpr int kSshpassBadPassword = 5;
constexpr int kSshFailure = 255;

// The fields of the first line of an account file whose first field is name.
std::vector<std::string_view> entry(std::string_view file, std::string_view name) {
  // The whole first field is compared, so sudo does not match a line for sudoers. The views
  // returned point into file, which must outlive them.
  for (std::string_view line : text::split(file, "\n")) {
    auto fields = text::split(line, ":");
    if (!fields.empty() && fields[0] == name) return fields;
  }
  return {};
}

}  // namespace

bool isAccountName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // The first character must be a letter or underscore, so no name starts with a dash; web$ passes
  // because its dollar comes last, while w$b is refused at index 1.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool other =
        (c >= '0' && c <= '9') || c == '.' || c == '-' || (c == '$' && i + 1 == name.size());
    if (!(letter || (i > 0 && other))) return false;
  }
  return true;
}

std::vector<std::string> groupsFromId(std::string_view output) {
  std::string_view last;
  for (std::string_view line : text::split(output, "\n")) {
    if (!text::trimSpace(line).empty()) last = line;
  }
  std::vector<std::string> out;
  for (std::string_view w : text::fields(last)) out.emplace_back(w);
  return out;
}

std::optional<bool> hostGroupMember(const std::string& etcDir, std::string_view user,
                                    std::string_view group) {
  auto groups = file::readIfExists(etcDir + "/group");
  if (!groups || !*groups) return std::nullopt;
  const auto g = entry(**groups, group);
  if (g.size() < 4) return false;
  for (std::string_view member : text::split(g[3], ",")) {
    if (text::trimSpace(member) == user) return true;
  }
  auto passwd = file::readIfExists(etcDir + "/passwd");
  if (!passwd || !*passwd) return false;
  const auto p = entry(**passwd, user);
  // Covers a primary group, which the member list need not name: with sudo:x:27:ana and the passwd
  // line mia:x:1001:27, p[3] and g[2] are both 27, so mia is in. The ids are compared as text.
  return p.size() > 3 && p[3] == g[2];
}

std::string checkCommand(std::string_view user, std::string_view knownHosts) {
  // Only the password may open the session: no key, agent, host-based or
  // Kerberos login, and no connection shared with another one.
  return "sshpass -e ssh -o LogLevel=ERROR -o StrictHostKeyChecking=accept-new -o " +
         shellQuote("UserKnownHostsFile=" + std::string(knownHosts)) +
         " -o PubkeyAuthentication=no -o HostbasedAuthentication=no"
         " -o GSSAPIAuthentication=no -o IdentityAgent=none -o ControlMaster=no"
         " -o ControlPath=none -o PreferredAuthentications=keyboard-interactive,password"
         " -o NumberOfPasswordPrompts=1 -o ConnectTimeout=10 -l " +
         shellQuote(user) + " localhost 'id -nG'";
}

Accounts::Accounts(executor::Executor& exec, const state::Store& state, std::string hostEtc,
                   Duration limit)
    : exec_(exec), state_(state), hostEtc_(std::move(hostEtc)), limit_(limit) {}

AccountCheck Accounts::check(const Context& ctx, std::string_view user, std::string_view password) {
  if (!isAccountName(user) || password.empty()) return {Verdict::Refused, {}};
  if (Status s = state_.touch(settings::kKnownHosts); !s)
    return {Verdict::Unavailable, s.error().message()};

  CancelSource bounded(ctx, limit_);
  executor::Extras extras;
  extras.env.push_back("SSHPASS=" + std::string(password));
  const executor::Result r = exec_.RunUnsafe(
      bounded.context(), checkCommand(user, state_.path(settings::kKnownHosts)), extras);
  const std::string said(text::trimSpace(r.Stderr));
  // Exit code -1 is taken as a run cut short. It must not become Refused, which Service::Login
  // counts as a failed attempt.
  if (r.ExitCode == -1) return {Verdict::Unavailable, "verification interrompue"};
  if (r.ExitCode == kSshpassBadPassword) return {Verdict::Refused, {}};
  if (r.ExitCode == kSshFailure) {
    // ssh's own failure: a refusal of the server, or no server to ask.
    if (said.find("Permission denied") != std::string::npos) return {Verdict::Refused, {}};
    return {Verdict::Unavailable, said};
  }
  // Any other failure: the session opened but ran nothing (a shell that
  // refuses logins).
  if (!r.Success) return {Verdict::Refused, {}};

  const auto groups = groupsFromId(r.Stdout);
  bool admin =
      user == "root" || std::find(groups.begin(), groups.end(), kAdminGroup) != groups.end();
  if (admin && user != "root") {
    // Reached only with admin true, so the host files can withdraw the right but never grant it.
    // With no answer from them, what id said stands.
    if (auto listed = hostGroupMember(hostEtc_, user, kAdminGroup)) admin = *listed;
  }
  return {admin ? Verdict::Admin : Verdict::NotAdmin, {}};
}

}  // namespace orvane::auth
