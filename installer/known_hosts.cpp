/*
 * Checks SSH host keys against a text store that is read afresh on every call, so an edit made
 * while the program runs counts at the next connection. check() and lookup() take mu_ and then go
 * through load() and find(), which do not lock and rely on their callers for it. Only check()
 * writes, and it puts back the whole text it has just read plus one line.
 */
#include "installer/known_hosts.h"

#include <optional>

#include "common/log.h"
#include "common/strings.h"
#include "installer/platform.h"

namespace orvane::installer {

KnownHosts::KnownHosts(std::string path) : path_(std::move(path)) {}

// A missing file gives empty text, so a first run starts with no entries.
Expected<std::string> KnownHosts::load() {
  if (path_.empty()) return memoryOnly_;
  auto content = platform::readFile(path_);
  if (!content) {
    return Error("le fichier des cles d'hote " + path_ + " est illisible (" +
                 content.error().message() + "); connexion refusee");
  }
  return content->value_or(std::string());
}

std::optional<HostKey> KnownHosts::find(const std::string& content,
                                        const std::string& address) const {
  for (std::string_view line : text::split(content, "\n")) {
    const auto words = text::fields(line);
    // Skipped lines are still part of the text that check() writes back.
    if (words.size() < 3 || words[0].starts_with("#")) continue;
    // The first line for an address wins, so a later duplicate has no effect.
    if (words[0] == address) return HostKey{std::string(words[1]), std::string(words[2])};
  }
  return std::nullopt;
}

Expected<std::optional<HostKey>> KnownHosts::lookup(const std::string& address) {
  std::lock_guard lock(mu_);
  auto content = load();
  if (!content) return content.error();
  return find(*content, address);
}

Expected<KnownHosts::Verdict> KnownHosts::check(const std::string& address, const HostKey& key) {
  std::lock_guard lock(mu_);
  auto loaded = load();
  if (!loaded) return loaded.error();
  std::string content = std::move(*loaded);
  if (auto stored = find(content, address)) {
    if (stored->type == key.type && stored->key == key.key) return Verdict::Known;
    return Error("la cle d'hote de " + address + " a change (enregistree : " + stored->type +
                 ", presentee : " + key.type +
                 "); connexion refusee. Si le serveur a ete reinstalle, retirez sa ligne de " +
                 (path_.empty() ? std::string("la memoire de l'installateur") : path_));
  }
  // Without this, a last line left unterminated by hand would merge with the new entry.
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  content += address + " " + key.type + " " + key.key + "\n";
  if (path_.empty()) {
    memoryOnly_ = std::move(content);
  } else if (Status st = platform::replaceFile(path_, content); !st) {
    // The key is still checked for this connection; only its memory is lost.
    log::line("Cle d'hote de " + address + " non enregistree: " + st.error().message());
  }
  return Verdict::Recorded;
}

}  // namespace orvane::installer
