// API tokens for scripts and monitoring, sent as "Authorization: Bearer
// TOKEN". A token is "orv_" and 256 random bits in hexadecimal, shown once
// when it is made; only its SHA-256 is kept, with its name, creation time and
// last use, in the state folder's tokens.json (0600, replaced whole). The
// last use is written when it has moved by a minute, and at the first use of
// each day (which the audit log records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "manager/auth/clock.h"
#include "manager/auth/snapshot_file.h"
#include "manager/state/store.h"

namespace orvane::auth {

inline constexpr std::string_view kTokensFile = "tokens.json";
inline constexpr std::size_t kMaxTokens = 100;
inline constexpr std::string_view kTokenNameTaken = "un jeton de ce nom existe deja";
inline constexpr std::string_view kTooManyTokens = "nombre maximal de jetons atteint (100)";

// 1 to 64 letters, digits, ".", "_" or "-": a name is one path segment of
// the revocation route and one word of an audit line.
bool isTokenName(std::string_view name);

struct TokenInfo {
  std::string name;
  WallTime created;
  std::optional<WallTime> lastUsed;
};

class TokenStore {
 public:
  TokenStore(const state::Store& state, WallNow now);
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  Status load();
  // A new token under a name not yet taken (the name must be valid); the
  // token's text and its record.
  struct Created {
    std::string token;
    TokenInfo info;
  };
  Expected<Created> create(std::string_view name);
  // Every token, by name.
  std::vector<TokenInfo> list();
  // Removes the token of that name; false when there is none.
  Expected<bool> revoke(std::string_view name);
  // The token's name if token is one, its last use now; firstToday when it
  // had not been used yet on this day (local time).
  struct Use {
    std::string name;
    bool firstToday = false;
  };
  std::optional<Use> use(std::string_view token);

 private:
  struct Token {
    std::string hash;
    WallTime created;
    std::optional<WallTime> lastUsed;
    std::optional<WallTime> savedUse;
  };
  Status save();

  const state::Store& state_;
  const WallNow now_;
  std::mutex mu_;
  std::map<std::string, Token, std::less<>> tokens_;    // by name
  std::unordered_map<std::string, std::string> names_;  // hash -> name
  std::uint64_t version_ = 0;
  SnapshotFile file_;
};

}  // namespace orvane::auth
