// The installer's record of accepted SSH host keys, one entry per address
// ("[host]:port"), kept in a file of the user's profile so that it outlives
// the program. A key seen for the first time at an address is recorded and
// accepted; the same key again is accepted; another key is refused and the
// record is left as it was. A store that exists but cannot be read refuses
// every key and is never rewritten: taking it as empty would accept any key
// and lose the others. Lines read "[host]:port type base64-key", as in
// OpenSSH's known_hosts files.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace orvane::installer {

struct HostKey {
  std::string type;  // "ssh-ed25519"
  std::string key;   // base64 of the public key
};

class KnownHosts {
 public:
  // path: the store's file; empty keeps the keys in memory only.
  explicit KnownHosts(std::string path);

  // The store's file, as given.
  const std::string& path() const { return path_; }

  enum class Verdict { Known, Recorded };
  // Accepts the key for address (recording it when the address has none) or
  // refuses it with an error naming the address when another key is stored,
  // or naming the file when it cannot be read.
  Expected<Verdict> check(const std::string& address, const HostKey& key);

  // The stored key of address, if any; an error when the file cannot be read.
  Expected<std::optional<HostKey>> lookup(const std::string& address);

 private:
  Expected<std::string> load();
  std::optional<HostKey> find(const std::string& content, const std::string& address) const;

  const std::string path_;
  std::mutex mu_;           // one check at a time: read, compare, write
  std::string memoryOnly_;  // the store's lines when there is no file
};

}  // namespace orvane::installer
