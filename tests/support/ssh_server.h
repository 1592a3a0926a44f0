// A real OpenSSH server for tests. sshd listens on a loopback port, in mount
// and PID namespaces of its own whose /etc is a private copy of the host's
// holding throwaway accounts (password login, optionally sudo after the
// password, as members of the group sudo). The host's accounts, /etc, /run and services are never
// touched: what the account changes under /etc lands in the copy (etc()), and every process of the
// server, sessions included, ends with the object.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace orvane::testing {

// A further account of the server.
struct SshAccount {
  std::string user;
  std::string password;
  bool sudo = false;
  // Lines of the account's ~/.bashrc, which bash reads for commands run
  // over SSH.
  std::string bashrc = {};
};

struct SshServerOptions {
  std::string user = "orvtest";
  std::string password = "orv-test-password";
  bool passwordAuth = true;         // the "password" method
  bool keyboardInteractive = true;  // "keyboard-interactive", answered through PAM
  bool sudo = false;  // the account is in sudo: it may run anything, after its password
  std::vector<SshAccount> others = {};
  // System folders to hide behind test folders in the server's namespace
  // ("/usr/local/bin" -> a folder of fake tools): sessions find them first.
  std::map<std::string, std::string> shadow = {};
  // A network namespace (ip netns) to listen in; empty: the host's.
  std::string netns = {};
  int port = 0;  // 0: a free port
  std::string address = "127.0.0.1";
  // An ECDSA host key beside the Ed25519 one: clients choose which to ask for.
  bool ecdsaKey = false;
};

class SshServer {
 public:
  explicit SshServer(SshServerOptions options);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  // The private /etc the server and its sessions see.
  std::string etc() const { return scratch_ + "/etc"; }
  // An account's home folder (same path inside and outside).
  std::string home() const { return home(options_.user); }
  std::string home(const std::string& user) const { return scratch_ + "/home/" + user; }
  // sshd's own log (-e): authentications, failures.
  std::string log() const;
  // The host key's public line ("ssh-ed25519 AAAA...").
  std::string hostKey() const;
  // The ECDSA key's line ("ecdsa-sha2-nistp256 AAAA...") with ecdsaKey.
  std::string ecdsaHostKey() const;

  // The TCP connections to the server that its side holds established now.
  int establishedConnections() const;
  // Every process of the server's sessions: all of its namespace but the
  // listening sshd. What a test stops (SIGSTOP) to play a workstation that
  // no longer answers while the kernel still acknowledges every packet.
  std::vector<pid_t> sessionProcesses() const;

  // Stops the server and starts it again on the same port with a new host
  // key, as a reinstalled or impersonated workstation would.
  void changeHostKey();

 private:
  void addAccount(const SshAccount& account);
  void writeConfig() const;
  void newHostKey() const;
  void start();
  void stop();

  SshServerOptions options_;
  std::string scratch_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvane::testing
