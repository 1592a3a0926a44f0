#include "installer/crypto.h"

#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstdio>

namespace orvane::installer {

namespace {

std::string code(int rc) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "-0x%04x", static_cast<unsigned>(-rc));
  return buf;
}

// Fills out from the system's random source (mbedTLS's entropy collector
// reads getrandom or /dev/urandom on Linux, BCryptGenRandom on Windows).
Status randomBytes(unsigned char* out, std::size_t len) {
  mbedtls_entropy_context entropy;
  mbedtls_entropy_init(&entropy);
  Status status;
  while (len > 0) {
    const std::size_t n = len < MBEDTLS_ENTROPY_BLOCK_SIZE ? len : MBEDTLS_ENTROPY_BLOCK_SIZE;
    if (const int rc = mbedtls_entropy_func(&entropy, out, n); rc != 0) {
      status = Error("source aleatoire indisponible (" + code(rc) + ")");
      break;
    }
    out += n;
    len -= n;
  }
  mbedtls_entropy_free(&entropy);
  return status;
}

// The GCM context of one key, freed on every way out.
class Gcm {
 public:
  Gcm() { mbedtls_gcm_init(&ctx_); }
  ~Gcm() { mbedtls_gcm_free(&ctx_); }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  Status setKey(const unsigned char* key) {
    if (const int rc = mbedtls_gcm_setkey(&ctx_, MBEDTLS_CIPHER_ID_AES, key, 256); rc != 0) {
      return Error("cle AES-256 refusee (" + code(rc) + ")");
    }
    return {};
  }
  mbedtls_gcm_context* get() { return &ctx_; }

 private:
  mbedtls_gcm_context ctx_;
};

}  // namespace

void wipe(std::string& secret) {
  // The whole buffer: a shorter value assigned over a longer one leaves the
  // end of the longer behind.
  wipe(secret.data(), secret.capacity());
  secret.clear();
}

void wipe(char* data, std::size_t size) {
  if (size > 0) mbedtls_platform_zeroize(data, size);
}

SecureString::~SecureString() {
  mbedtls_platform_zeroize(key_.data(), key_.size());
}

Expected<std::shared_ptr<const SecureString>> SecureString::Encrypt(std::string_view plain) {
  std::shared_ptr<SecureString> s(new SecureString());
  if (Status st = randomBytes(s->key_.data(), s->key_.size()); !st) return st.error();
  Gcm gcm;
  if (Status st = gcm.setKey(s->key_.data()); !st) return st.error();
  if (Status st = randomBytes(s->nonce_.data(), s->nonce_.size()); !st) return st.error();
  s->ciphertext_.resize(plain.size() + kTagSize);
  const int rc = mbedtls_gcm_crypt_and_tag(
      gcm.get(), MBEDTLS_GCM_ENCRYPT, plain.size(), s->nonce_.data(), s->nonce_.size(), nullptr, 0,
      reinterpret_cast<const unsigned char*>(plain.data()), s->ciphertext_.data(), kTagSize,
      s->ciphertext_.data() + plain.size());
  if (rc != 0) return Error("chiffrement AES-GCM impossible (" + code(rc) + ")");
  return std::shared_ptr<const SecureString>(std::move(s));
}

Expected<std::string> SecureString::Decrypt() const {
  std::lock_guard lock(mu_);
  Gcm gcm;
  if (Status st = gcm.setKey(key_.data()); !st) return st.error();
  if (ciphertext_.size() < kTagSize) return Error("message chiffre trop court");
  const std::size_t len = ciphertext_.size() - kTagSize;
  // Never in the string's inline buffer, whose bytes a move copies and
  // leaves behind: a short password would stay in stack frames.
  std::string plain;
  plain.reserve(std::max<std::size_t>(len, 32));
  plain.resize(len);
  const int rc = mbedtls_gcm_auth_decrypt(gcm.get(), len, nonce_.data(), nonce_.size(), nullptr, 0,
                                          ciphertext_.data() + len, kTagSize, ciphertext_.data(),
                                          reinterpret_cast<unsigned char*>(plain.data()));
  if (rc != 0) {
    wipe(plain);
    return Error("authentification du message chiffre echouee");
  }
  return plain;
}

}  // namespace orvane::installer
