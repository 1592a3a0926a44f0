// The remembered connection: the workstation's address, port and account as
// the last successful connection test gave them, the destination directory
// of the installations, and the password sealed in a SecureString. It lives
// in memory only, is empty at start and is replaced whole by each successful
// test. Readers take the record's reference under the read lock and work on
// it outside the lock; only the destination directory changes afterwards,
// under the write lock.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "installer/crypto.h"

namespace orvane::installer {

inline constexpr const char* kDefaultDestDir = "/opt/orvane-manager";

struct StoredCredentials {
  std::string Host;
  std::string Port;
  std::string User;
  std::string DestDir;  // read and written through CredentialStore only
  std::shared_ptr<const SecureString> encPass;
};

// What a request works with: a copy of the record's texts and the shared
// sealed password.
struct Connection {
  std::string Host;
  std::string Port;
  std::string User;
  std::string DestDir;
  std::shared_ptr<const SecureString> encPass;
};

class CredentialStore {
 public:
  // Replaces the record (destination back to the default).
  void store(std::string host, std::string port, std::string user,
             std::shared_ptr<const SecureString> password);

  // Sets the destination of the current record when destDir is not empty
  // and returns the connection to use; nothing when no record exists.
  std::optional<Connection> forInstall(const std::string& destDir);

  // A snapshot of the current record; nothing when no record exists.
  std::optional<Connection> snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<StoredCredentials> slot_;
};

}  // namespace orvane::installer
