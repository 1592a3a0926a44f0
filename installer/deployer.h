// The installer's SSH layer: one authenticated connection per request, on
// which each operation runs one command in a session of its own (the "exec"
// request, so the account's login shell interprets it; no terminal, no
// environment, no time limit, no elevation). The workstation's host key is
// checked against the known-hosts store before the password is sent. A
// command may stay silent for as long as it likes, but a workstation that
// stops answering (a cable pulled, a machine frozen) ends the operation with
// an error instead of a wait without end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "installer/known_hosts.h"

namespace orvane::installer {

struct SshTarget {
  std::string host;  // as typed; an IPv6 literal may come in brackets
  std::string port;  // decimal text
  std::string user;
};

// How a silent link is told from a silent command: after interval without a
// byte from the workstation, the installer asks it for an answer (which a
// live server gives at once, busy or not); after deadline without any byte,
// the link counts as dead. The system's TCP keepalive is set to the same
// bound, for the moments the installer itself waits inside the SSH client.
struct Keepalive {
  std::chrono::seconds interval{15};
  std::chrono::seconds deadline{60};
};

// "host:port", with an IPv6 literal in brackets ("[fe80::1]:22").
std::string formatAddress(std::string_view host, std::string_view port);

// The known-hosts name of an address, as OpenSSH writes it: the host alone
// on port 22, "[host]:port" otherwise.
std::string knownHostsName(std::string_view host, std::string_view port);

// A value as one word of a POSIX shell command line: in single quotes, each
// single quote inside written as '\''.
std::string shellWord(std::string_view value);

// The remote command that stores standard input at path: written to a
// temporary file beside it, checked to hold exactly size bytes, made
// executable and renamed over path, so that an interrupted transfer never
// leaves a truncated file in place; the temporary file is removed on
// failure.
std::string uploadCommand(const std::string& path, std::size_t size, std::string_view tmpSuffix);

class SshConnection {
 public:
  SshConnection(SshConnection&&) noexcept;
  SshConnection& operator=(SshConnection&&) noexcept;
  ~SshConnection();  // disconnects and closes the socket

  // True once the workstation has stopped answering: every later operation
  // fails at once.
  bool lost() const;

  // The host key's SHA-256 fingerprint ("SHA256:...") and whether this
  // connection recorded it for the first time.
  const std::string& fingerprint() const;
  bool newHostKey() const;

  struct Output {
    std::string text;  // standard output, or standard error when it is empty
    Status status;     // an error for a non-zero exit or a transport failure
  };
  // Runs command and waits for its end; the output is returned untrimmed,
  // also when the command failed.
  Output exec(std::string_view command);

  // Runs command and passes each line of its two outputs to onLine as it
  // arrives, without its line end (see LineSplitter). Lines of the two
  // streams interleave in arrival order; calls of onLine never overlap, and
  // none happens after the return.
  Status execStream(std::string_view command, const std::function<void(std::string_view)>& onLine);

  // Writes content to the file path on the workstation, executable, through
  // uploadCommand.
  Status upload(std::string_view content, const std::string& path);

  struct Impl;

 private:
  friend Expected<SshConnection> sshConnect(const SshTarget&, const std::string&, KnownHosts&,
                                            Keepalive);
  explicit SshConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the TCP connection (at most 10 seconds), checks the host key, then
// logs in with password authentication, else keyboard-interactive
// authentication answering password to every question. The SSH client reads
// no file itself: the host-key type to ask for first comes from the store.
Expected<SshConnection> sshConnect(const SshTarget& target, const std::string& password,
                                   KnownHosts& knownHosts, Keepalive keepalive = {});

}  // namespace orvane::installer
