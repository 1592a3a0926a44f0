/*
 * Takes a snapshot of the host by running one shell command per section and storing its output as
 * text, so two snapshots can be compared as maps.
 */
#include "tests/support/host_state.h"

#include "tests/support/docker.h"

namespace orvane::testing {

std::map<std::string, std::string> hostState() {
  const std::map<std::string, std::string> commands = {
      {"packages", "dpkg-query -W -f='${binary:Package} ${Version} ${db:Status-Abbrev}\\n'"},
      {"users", "cat /etc/passwd /etc/group /etc/shadow /etc/gshadow"},
      {"containers",
       "docker -H unix:///var/run/docker.sock ps -a --no-trunc "
       "--format '{{.ID}} {{.Names}} {{.Image}} {{.State}}'"},
      {"services", "systemctl is-enabled docker; systemctl is-active docker"},
      {"web terminal log", "test -e /tmp/wssh.log && echo present || echo absent"},
  };
  std::map<std::string, std::string> state;
  for (const auto& [name, command] : commands) {
    // A failing command does not throw: its exit status becomes part of the text, so a section
    // whose tool is absent can still be compared.
    const CommandResult r = runShell(command + " 2>&1");
    state[name] = r.out + "(status " + std::to_string(r.exitCode) + ")";
  }
  return state;
}

}  // namespace orvane::testing
