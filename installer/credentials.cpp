/*
 * Keeps one set of connection details in a slot under a reader-writer lock: store replaces it
 * whole, and the two readers build a Connection from it, or return nothing before the first store.
 */
#include "installer/credentials.h"

#include <mutex>

namespace orvane::installer {

void CredentialStore::store(std::string host, std::string port, std::string user,
                            std::shared_ptr<const SecureString> password) {
  auto record = std::make_shared<StoredCredentials>(StoredCredentials{
      std::move(host), std::move(port), std::move(user), kDefaultDestDir, std::move(password)});
  std::unique_lock lock(mu_);
  slot_ = std::move(record);
}

std::optional<Connection> CredentialStore::forInstall(const std::string& destDir) {
  // Exclusive, unlike in snapshot, because DestDir may be written.
  std::unique_lock lock(mu_);
  if (!slot_) return std::nullopt;
  // The directory stays in the slot for later calls, until store resets it.
  if (!destDir.empty()) slot_->DestDir = destDir;
  return Connection{slot_->Host, slot_->Port, slot_->User, slot_->DestDir, slot_->encPass};
}

std::optional<Connection> CredentialStore::snapshot() const {
  std::shared_lock lock(mu_);
  if (!slot_) return std::nullopt;
  return Connection{slot_->Host, slot_->Port, slot_->User, slot_->DestDir, slot_->encPass};
}

}  // namespace orvane::installer
