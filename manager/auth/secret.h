// The secrets of sign-in: session ids and API tokens are 256 bits from the
// kernel's random source, and only their SHA-256 is ever kept, so that the
// state folder holds nothing that opens a session.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvane::auth {

// bytes random bytes, in lower-case hexadecimal.
Expected<std::string> randomHex(std::size_t bytes);

// The SHA-256 of text, in lower-case hexadecimal.
std::string sha256Hex(std::string_view text);

}  // namespace orvane::auth
