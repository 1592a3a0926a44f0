/*
 * Lists the models on offer and downloads one by running curl on the remote host, against the
 * model server's port 11434 there. Each call opens its own SSH connection with a password
 * decrypted for that purpose and wiped before the outcome is examined, so the failure path clears
 * it too. list() turns any failure into an unmarked list. pull() returns failures that come before
 * started(), and reports later ones as a last event in the stream.
 */
#include "installer/models.h"

#include <set>

#include "common/log.h"
#include "common/strings.h"
#include "installer/deployer.h"

namespace orvane::installer {

namespace {

// "name" and "name:latest" are the same model; a colon before the last
// slash belongs to a registry address, not to a tag.
std::string canonical(std::string_view ref) {
  // "phi3" becomes "phi3:latest" and "mistral:7b" stays as it is. In "localhost:5000/phi3" the
  // last colon (9) lies before the last slash (14), so ":latest" is added.
  const auto slash = ref.rfind('/');
  const auto colon = ref.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return std::string(ref);
  }
  return std::string(ref) + ":latest";
}

std::string errorEvent(const std::string& message) {
  json::Writer w;
  w.beginObject();
  json::member(w, "error", message);
  json::member(w, "status", "error");
  w.endObject();
  return w.take();
}

}  // namespace

void toJson(json::Writer& w, const ModelInfo& m) {
  w.beginObject();
  json::member(w, "name", m.name);
  json::member(w, "size", m.size);
  json::member(w, "description", m.description);
  json::member(w, "installed", m.installed);
  w.endObject();
}

Status fromJson(const boost::json::value& v, PullRequest& r) {
  return json::ObjectReader(v).field("name", r.name).status();
}

// Untagged entries such as phi3 need no tag here, since markInstalled() compares canonical forms.
// The installed flag keeps its default, false.
std::vector<ModelInfo> curatedModels() {
  return {
      {"llama3.1:8b", "4.6 GB", "Meta Llama 3.1 8B - Polyvalent"},
      {"mistral:7b", "4.1 GB", "Mistral 7B - Rapide et performant"},
      {"qwen2.5:3b", "1.8 GB", "Qwen 2.5 3B - Compact et efficace"},
      {"gemma3:4b", "3.1 GB", "Google Gemma 3 4B"},
      {"nomic-embed-text", "262 MB", "Embeddings pour RAG"},
      {"codellama:70b", "36 GB", "Code Llama 70B - Generation de code"},
      {"deepseek-coder:33b", "17.5 GB", "DeepSeek Coder 33B"},
      {"llama3.2:latest", "1.9 GB", "Meta Llama 3.2 - Leger"},
      {"qwen3-coder:30b", "17 GB", "Qwen 3 Coder 30B"},
      {"phi3", "2.2 GB", "Microsoft Phi-3 - Compact et puissant"},
  };
}

void markInstalled(std::vector<ModelInfo>& models, std::string_view tagsBody) {
  auto v = json::parse(tagsBody);
  if (!v || !v->is_object()) return;
  const auto* list = v->as_object().if_contains("models");
  if (list == nullptr || !list->is_array()) return;
  // Names are gathered first and flags set only at the end, so one malformed entry leaves the
  // models untouched instead of half marked.
  std::set<std::string> present;
  for (const auto& m : list->as_array()) {
    const auto* name = m.is_object() ? m.as_object().if_contains("name") : nullptr;
    if (name == nullptr || !name->is_string()) return;
    present.insert(canonical(name->as_string()));
  }
  // Tags must agree: a server holding only "mistral:latest" does not mark "mistral:7b".
  for (auto& model : models) model.installed = present.count(canonical(model.name)) > 0;
}

std::string pullCommand(const std::string& name) {
  json::Writer w;
  w.beginObject();
  json::member(w, "name", name);
  json::member(w, "stream", true);
  w.endObject();
  // -N: each progress line goes out as it comes; --fail-with-body: an HTTP
  // error status fails the command while its body is still relayed.
  return "curl -s -N --fail-with-body http://localhost:11434/api/pull -d " + shellWord(w.str());
}

std::vector<ModelInfo> Models::list(const std::optional<Connection>& c) {
  auto models = curatedModels();
  if (!c) return models;
  auto password = c->encPass->Decrypt();
  if (!password) return models;
  auto conn = sshConnect({c->Host, c->Port, c->User}, *password, knownHosts_, keepalive_);
  wipe(*password);
  if (!conn) return models;
  // The time limit keeps a silent model server from holding up the list. An HTTP error still
  // counts as success for curl here, and its body is then ignored by markInstalled() unless it has
  // a "models" array.
  auto out = conn->exec("curl -s --max-time 10 http://localhost:11434/api/tags 2>/dev/null");
  if (out.status) markInstalled(models, out.text);
  return models;
}

// An empty result does not mean the model was downloaded: it also covers started() returning false
// and a download that failed midway, which only the last event tells.
std::optional<Models::PullFailure> Models::pull(const Connection& c, const std::string& name,
                                                const std::function<bool()>& started,
                                                const std::function<void(std::string_view)>& emit) {
  auto password = c.encPass->Decrypt();
  if (!password) return PullFailure{500, "Erreur de dechiffrement"};
  auto conn = sshConnect({c.Host, c.Port, c.User}, *password, knownHosts_, keepalive_);
  wipe(*password);
  if (!conn) return PullFailure{502, "Connexion SSH echouee: " + conn.error().message()};
  if (!started()) return std::nullopt;

  log::line("Telechargement du modele " + name + ": demarre");
  bool success = false;
  std::string serverError;
  Status st = conn->execStream(pullCommand(name), [&](std::string_view raw) {
    const std::string_view line = text::trimSpace(raw);
    if (line.empty()) return;
    if (auto v = json::parse(line); v && v->is_object()) {
      const auto& o = v->as_object();
      // An error line is remembered for the verdict and still relayed below, like lines that are
      // not JSON. If several come, the last one is kept.
      if (const auto* e = o.if_contains("error"); e && e->is_string()) {
        serverError = std::string(e->as_string());
      }
      if (const auto* s = o.if_contains("status");
          s && s->is_string() && s->as_string() == "success") {
        success = true;
      }
    }
    emit(line);
  });
  // All three are needed: a stream that ends early without "success" is a failure even when the
  // command exits normally, and a reported error outweighs a "success" line.
  const bool ok = st && serverError.empty() && success;
  if (ok) {
    emit(R"({"status":"done"})");
  } else if (!serverError.empty()) {
    // Tested before st because an HTTP error can set both, and the server's own message says more
    // than the command's exit.
    emit(errorEvent(serverError));
  } else if (!st) {
    emit(errorEvent("Echec du telechargement: " + st.error().message()));
  } else {
    emit(errorEvent("Telechargement interrompu: le serveur de modeles n'a pas confirme la fin"));
  }
  log::line("Telechargement du modele " + name + (ok ? ": termine" : ": echoue"));
  return std::nullopt;
}

}  // namespace orvane::installer
