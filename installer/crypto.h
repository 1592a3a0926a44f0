// The workstation's password as the installer keeps it between requests:
// sealed with AES-256-GCM under a key and a nonce of its own, both drawn from
// the system's cryptographic random source, and opened only right before an
// SSH connection. A record never changes after it is made and is shared by
// reference; its key never leaves it.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvane::installer {

class SecureString {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // Seals plain under a new key and nonce.
  static Expected<std::shared_ptr<const SecureString>> Encrypt(std::string_view plain);

  // The plain text; an error when the record does not open (altered bytes).
  // Decryptions of one record run one at a time.
  Expected<std::string> Decrypt() const;

  ~SecureString();
  SecureString(const SecureString&) = delete;
  SecureString& operator=(const SecureString&) = delete;

 private:
  friend struct SecureStringTestAccess;
  SecureString() = default;

  std::array<unsigned char, kKeySize> key_{};
  std::array<unsigned char, kNonceSize> nonce_{};
  std::vector<unsigned char> ciphertext_;  // sealed bytes, tag at the end
  mutable std::mutex mu_;
};

// Overwrites a secret's bytes in a way the compiler keeps.
void wipe(std::string& secret);
void wipe(char* data, std::size_t size);

// Wipes a secret on every way out of a scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  ~WipeOnExit() { wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

}  // namespace orvane::installer
