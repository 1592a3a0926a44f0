/*
 * Produces random secrets as hexadecimal text and hashes text with SHA-256 through mbedTLS; both
 * results go through hex, which writes two digits per byte.
 */
#include "manager/auth/secret.h"

#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <sys/random.h>

#include <cerrno>

namespace orvane::auth {

namespace {

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // High four bits first: the byte 0xAF becomes af.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

}  // namespace

Expected<std::string> randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at filled until the buffer is full.
    const ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("getrandom: " + errnoText(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[32];
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
#if MBEDTLS_VERSION_MAJOR >= 3
  // The final 0 selects SHA-256; 1 would select SHA-224.
  mbedtls_sha256(in, text.size(), digest, 0);
#else
  mbedtls_sha256_ret(in, text.size(), digest, 0);
#endif
  return hex(digest, sizeof digest);
}

}  // namespace orvane::auth
