/*
 * Passwords are made once per service, saved, and from then on read back. ensure() is the way in
 * for an installation: it loads the service's file, fills the gaps with generatePassword(), writes
 * the file and returns the environment entries. mask() goes the other way, collecting the saved
 * values of the whole catalogue and handing them to maskSecrets(). parseEnvFile() reads the file
 * for both, so it must keep matching the lines that ensure() writes.
 */
#include "manager/apps/secrets.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "common/format.h"
#include "common/strings.h"
#include "manager/apps/catalogue.h"

namespace orvane::apps {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kPasswordLength = 32;

// Split at the first '=', so "A=b=c" gives A the value "b=c". Nothing is trimmed or unquoted, and
// a repeated name keeps its last value.
std::map<std::string, std::string> parseEnvFile(std::string_view content) {
  std::map<std::string, std::string> values;
  for (std::string_view line : text::split(content, "\n")) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return values;
}

}  // namespace

Expected<std::string> generatePassword() {
  std::string out;
  // 62 letters and digits: bytes of 248 and above are dropped, so that each
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  unsigned char buf[64];
  while (out.size() < kPasswordLength) {
    const ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("getrandom: " + errnoText(errno));
    }
    for (ssize_t i = 0; i < n && out.size() < kPasswordLength; ++i) {
      // Bytes 0 to 247 cover the 62 characters exactly four times: 247 % 62 is 61, the last one.
      // 248 would start a fifth, incomplete round and favour the first characters.
      if (buf[i] < kLimit) out.push_back(kAlphabet[buf[i] % kAlphabet.size()]);
    }
  }
  return out;
}

std::string Secrets::fileName(std::string_view service) {
  return format("catalogue-%s.env", service);
}

// A failed read and a missing file look the same here, empty. That is enough for reading, but
// ensure() must tell them apart and goes to the store itself.
std::map<std::string, std::string> Secrets::savedValues(std::string_view service) const {
  auto content = store_.read(fileName(service));
  if (!content || !*content) return {};
  return parseEnvFile(**content);
}

std::vector<std::string> Secrets::saved(std::string_view service) const {
  std::vector<std::string> values;
  for (auto& [name, value] : savedValues(service)) values.push_back(std::move(value));
  return values;
}

std::string Secrets::mask(std::string text) const {
  // The catalogue is fixed: its password variables, and the entries that
  // have some, are found once.
  static const auto [services, variables] = [] {
    std::vector<std::string> names, vars;
    for (const PersistentService& s : persistentServices()) {
      bool any = false;
      for (const auto& e : s.Env) {
        if (!isSettingVariable(e)) continue;
        any = true;
        if (std::find(vars.begin(), vars.end(), e) == vars.end()) vars.push_back(e);
      }
      if (any) names.push_back(s.Name);
    }
    return std::pair(names, vars);
  }();
  // Values of all services are collected, not of one, because the text may come from any command.
  std::vector<std::string> values;
  for (const auto& name : services) {
    for (auto& v : saved(name)) values.push_back(std::move(v));
  }
  return maskSecrets(std::move(text), variables, values);
}

Expected<std::vector<std::string>> Secrets::ensure(const PersistentService& s) {
  std::vector<std::string> variables;
  for (const auto& e : s.Env) {
    if (isSettingVariable(e)) variables.push_back(e);
  }
  if (variables.empty()) return std::vector<std::string>{};

  // Held from the read to the write: two installs that both found the value missing would
  // otherwise each generate one, and the later write would replace a password already handed out.
  std::lock_guard lock(mu_);
  const std::string file = fileName(s.Name);
  auto content = store_.read(file);
  // An unreadable file is an error and not an empty one; going on would generate new passwords
  // over those the data was made with.
  if (!content) return content.error();
  auto values = parseEnvFile(content->value_or(""));
  bool changed = false;
  for (const auto& v : variables) {
    if (values.contains(v)) continue;
    auto password = generatePassword();
    if (!password) return password.error();
    values[v] = std::move(*password);
    changed = true;
  }
  if (changed) {
    std::string text;
    // The whole file is rewritten from the map, so saved variables that the entry no longer lists
    // are kept.
    for (const auto& [name, value] : values) text += name + "=" + value + "\n";
    // Saved before it is returned, so that no container is created with a password that could not
    // be kept.
    if (Status w = store_.write(file, text, 0600); !w) return w.error();
  }
  std::vector<std::string> env;
  for (const auto& v : variables) env.push_back(v + "=" + values[v]);
  return env;
}

std::string maskSecrets(std::string text, const std::vector<std::string>& variables,
                        const std::vector<std::string>& values) {
  for (const auto& value : values) {
    // An empty value is found at every position without moving forward, and the loop below would
    // not end.
    if (value.empty()) continue;
    for (auto pos = text.find(value); pos != std::string::npos; pos = text.find(value, pos)) {
      text.replace(pos, value.size(), value.size(), '*');
      pos += value.size();
    }
  }
  for (const auto& variable : variables) {
    const std::string key = "\"" + variable + "=";
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
      std::size_t i = pos + key.size();
      // Up to the closing quote; an escape and the character it escapes are
      // masked together.
      while (i < text.size() && text[i] != '"') {
        // For "PW=ab\"c" the backslash and the quote after it go together, so the escaped quote
        // does not end the value and all five characters are masked. The bound check covers a text
        // cut off right after a backslash.
        if (text[i] == '\\' && i + 1 < text.size()) text[i++] = '*';
        text[i++] = '*';
      }
      pos = i;
    }
  }
  return text;
}

}  // namespace orvane::apps
