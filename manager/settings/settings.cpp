/*
 * Reads the system settings, asks the language model about a proposed change, and applies a
 * change. Reads go through runTrimmed, one command at a time, and a failed one shows as an empty
 * string. ReviewChange alters nothing on the host: it puts the current and the new value into a
 * prompt and returns the model's text. ApplyChange runs checkChange, builds the root command with
 * hostCommand, wraps it with sshCommand and passes the password beside the command line. It does
 * not require a review to have taken place.
 */
#include "manager/settings/settings.h"

#include <array>
#include <utility>

#include "common/format.h"
#include "common/strings.h"

namespace orvane::settings {

namespace {

using text::shellQuote;

// The settings read, one command per member, run one after the other.
constexpr std::string_view kHostnameCmd = "hostname";
// The file is read only when timedatectl fails, for instance where it is not installed.
constexpr std::string_view kTimezoneCmd =
    "timedatectl show --property=Timezone --value 2>/dev/null || cat /etc/timezone 2>/dev/null";
// At most three servers on one line: tr turns each newline into a comma and sed drops the last
// one, so lines a and b become "a,b,", then "a,b".
constexpr std::string_view kDnsCmd =
    R"(grep '^nameserver' /etc/resolv.conf 2>/dev/null | head -3 | awk '{print $2}' | tr '\n' ', ' | sed 's/,$//' )";
constexpr std::string_view kNtpCmd =
    "timedatectl show --property=NTP --value 2>/dev/null || echo 'inconnu'";
constexpr std::string_view kSwapCmd = "free -h | awk '/Swap:/{print $2}' 2>/dev/null";
// The first line of locale's output is LANG: LANG="fr_FR.UTF-8" is cut after the "=" and stripped
// of its quotes, leaving fr_FR.UTF-8.
constexpr std::string_view kLocaleCmd =
    R"(locale 2>/dev/null | head -1 | cut -d= -f2 | tr -d '"' )";

// The current value of a field, for the review.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCurrentValueCmds = {{
    {"hostname", "hostname"},
    {"timezone", "timedatectl show --property=Timezone --value 2>/dev/null"},
    {"dns", "grep '^nameserver' /etc/resolv.conf | head -1 | awk '{print $2}'"},
    {"ntp", "timedatectl show --property=NTP --value 2>/dev/null"},
    {"locale", R"(locale | head -1 | cut -d= -f2 | tr -d '"')"},
}};

constexpr std::string_view kReviewUserText =
    "Modification systeme proposee sur un serveur NVIDIA Orvane (Ubuntu 24.04 ARM64) :\n"
    "- Parametre : %s\n- Valeur actuelle : %s\n- Nouvelle valeur : %s\n\n"
    "Analyse cette modification et donne ton evaluation.";

// sudo reads the password from the connection's standard input, without
// writing a prompt into the output.
constexpr std::string_view kSudo = "sudo -S -p '' ";

constexpr int kSshpassBadPassword = 5;
constexpr std::string_view kBadPasswordText =
    "Permission denied: mot de passe refuse par le serveur SSH\n";

// For a double-quoted word of the local command line.
std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // These four characters keep a meaning between double quotes. Escaped, they reach the remote
    // side unchanged: $HOME is written \$HOME, so the local shell does not expand it.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Sent as the system prompt with each review, while kReviewUserText carries the values. The
// model's answer is kept as text for the reader; ReviewChange runs nothing from it.
const std::string_view kReviewPrompt =
    "Tu es un expert en administration systeme Linux (Ubuntu 24.04 ARM64 - NVIDIA Orvane).\n"
    "Ton role est d'analyser une modification systeme proposee et d'evaluer ses consequences "
    "avant application.\n"
    "\n"
    "Pour chaque modification proposee, tu dois fournir une reponse structuree :\n"
    "1. RISQUE : Faible / Moyen / Eleve / Critique\n"
    "2. CONSEQUENCES : Liste des effets de la modification\n"
    "3. SERVICES IMPACTES : Liste des services potentiellement affectes\n"
    "4. RECOMMANDATION : Appliquer / Appliquer avec precaution / Deconseille / Interdit\n"
    "5. CONSEIL : Conseils pratiques (redemarrage necessaire, verifications post-modification, "
    "etc.)\n"
    "\n"
    "Sois concis, precis et pragmatique. Reponds en francais.\n"
    "Si la modification est dangereuse pour la stabilite du systeme, dis-le clairement.\n"
    "Ne genere PAS de commandes a executer, seulement une analyse.";

void toJson(json::Writer& w, const systemSettingsResponse& v) {
  w.beginObject();
  json::member(w, "hostname", v.hostname);
  json::member(w, "timezone", v.timezone);
  json::member(w, "dns", v.dns);
  json::member(w, "ntp", v.ntp);
  json::member(w, "swap", v.swap);
  json::member(w, "locale", v.locale);
  w.endObject();
}

void toJson(json::Writer& w, const ChangeReview& v) {
  w.beginObject();
  json::member(w, "analysis", v.analysis);
  json::member(w, "available", v.available);
  // The three value fields are left out of the JSON, not written empty, when the model gave no
  // answer.
  if (v.available) {
    json::member(w, "currentValue", v.currentValue);
    json::member(w, "field", v.field);
    json::member(w, "newValue", v.newValue);
  }
  w.endObject();
}

void toJson(json::Writer& w, const ChangeOutcome& v) {
  w.beginObject();
  json::member(w, "field", v.field);
  json::member(w, "output", v.output);
  json::member(w, "success", v.success);
  json::member(w, "value", v.value);
  w.endObject();
}

Status fromJson(const boost::json::value& v, systemChangeRequest& r) {
  return json::ObjectReader(v)
      .field("field", r.field)
      .field("value", r.value)
      .field("user", r.user)
      .field("password", r.password)
      .status();
}

bool isIPv4(std::string_view value) {
  const auto parts = text::split(value, ".");
  if (parts.size() != 4) return false;
  for (std::string_view p : parts) {
    // Three digits at most keep n at 999 or below, so the sum cannot overflow. "0" passes, while
    // "01" is refused for its leading zero.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int n = 0;
    for (char c : p) {
      if (!isDigit(c)) return false;
      // For "256", n goes 2, 25, 256 and the test after the loop refuses it.
      n = n * 10 + (c - '0');
    }
    if (n > 255) return false;
  }
  return true;
}

bool isHostName(std::string_view value) {
  if (value.empty() || value.size() > 253) return false;
  for (std::string_view label : text::split(value, ".")) {
    // The empty test must stay first: front() and back() are undefined on an empty label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      const bool ok = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

// The first failing check decides the message: an unknown field sent without a password is
// answered with the missing credentials, not with the field. Only dns and hostname values have
// their form checked; for timezone and locale hostCommand relies on quoting, and ntp is reduced to
// true or false.
Status checkChange(const systemChangeRequest& req) {
  if (req.field.empty() || req.value.empty()) return Error("Champ et valeur requis");
  if (req.user.empty() || req.password.empty())
    return Error("Identifiants requis pour les modifications systeme");
  if (req.field == "dns" && !isIPv4(req.value)) return Error("Adresse DNS invalide");
  if (req.field == "hostname" && !isHostName(req.value))
    return Error("Nom d'hote invalide : caracteres non autorises");
  // This list and the branches of hostCommand must stay in step. A field added here alone would
  // fall through to the dns script there.
  if (req.field != "hostname" && req.field != "timezone" && req.field != "dns" &&
      req.field != "ntp" && req.field != "locale") {
    return Error(format("Parametre non supporte : %s", text::excerpt(req.field)));
  }
  return {};
}

// Expects a field that checkChange accepted: whatever is not matched by a branch is treated as
// dns. The result is text for the remote shell and still needs the outer quoting that sshCommand
// adds.
std::string hostCommand(std::string_view field, std::string_view value) {
  // "--" ends each tool's options: a value is never read as one.
  std::string sudo(kSudo);
  if (field == "hostname") return sudo + "hostnamectl set-hostname -- " + shellQuote(value);
  if (field == "timezone") return sudo + "timedatectl set-timezone -- " + shellQuote(value);
  if (field == "locale")
    return sudo + "localectl set-locale -- " + shellQuote("LANG=" + std::string(value));
  if (field == "ntp") {
    // "yes" is the word timedatectl itself shows, so a value read by GetSettings can be sent back
    // as it is. Anything but "yes" or "true" switches synchronisation off.
    const bool on = value == "yes" || value == "true";
    return sudo + "timedatectl set-ntp -- " + (on ? "true" : "false");
  }
  // dns: the new file beside the old, a copy of the old, then the swap; each
  // step only after the previous one succeeded.
  const std::string script = "printf '%s\\n' " + shellQuote("nameserver " + std::string(value)) +
                             " > /etc/resolv.conf.tmp && cp /etc/resolv.conf /etc/resolv.conf.bak"
                             " && mv /etc/resolv.conf.tmp /etc/resolv.conf";
  // The script goes through sh -c so that its redirection is opened by root; written directly
  // after sudo, "> file" would be opened by the login account. The value is thus quoted twice
  // here, once inside the script and once with the whole script.
  return sudo + "sh -c " + shellQuote(script);
}

// Two shells read the result. The local one removes the double quotes and hands hostSide to ssh as
// one word; the remote one then parses hostSide with its own quotes intact. The -e option makes
// sshpass take the password from SSHPASS, which ApplyChange sets.
std::string sshCommand(std::string_view user, std::string_view hostSide,
                       std::string_view knownHosts) {
  return "sshpass -e ssh -o LogLevel=ERROR -o StrictHostKeyChecking=accept-new -o " +
         shellQuote("UserKnownHostsFile=" + std::string(knownHosts)) + " -l " + shellQuote(user) +
         " localhost " + doubleQuoted(hostSide);
}

Service::Service(executor::Executor& exec, ollama::Client& model, const state::Store& state,
                 Duration reviewLimit)
    : exec_(exec), model_(model), state_(state), reviewLimit_(reviewLimit) {}

// Failure and empty output both give an empty string, so callers cannot tell them apart. For a
// pipeline, the shell by default reports the status of the last command only.
std::string Service::runTrimmed(const Context& ctx, std::string_view command) {
  const executor::Result r = exec_.RunUnsafe(ctx, command);
  return r.Success ? std::string(text::trimSpace(r.Stdout)) : std::string();
}

systemSettingsResponse Service::GetSettings(const Context& ctx) {
  systemSettingsResponse s;
  s.hostname = runTrimmed(ctx, kHostnameCmd);
  s.timezone = runTrimmed(ctx, kTimezoneCmd);
  s.dns = runTrimmed(ctx, kDnsCmd);
  s.ntp = runTrimmed(ctx, kNtpCmd);
  s.swap = runTrimmed(ctx, kSwapCmd);
  s.locale = runTrimmed(ctx, kLocaleCmd);
  return s;
}

// A field without a command here gives an empty string, and the review goes on with a blank
// current value.
std::string Service::currentValue(const Context& ctx, std::string_view field) {
  for (const auto& [name, command] : kCurrentValueCmds) {
    if (name == field) return runTrimmed(ctx, command);
  }
  return {};
}

// Does not call checkChange: a value that ApplyChange would refuse can still be reviewed, and the
// request's user and password are not used.
Expected<ChangeReview> Service::ReviewChange(const Context& ctx, const systemChangeRequest& req) {
  if (req.field.empty() || req.value.empty()) return Error("Champ et valeur requis");
  // The whole review, current value included, ends within its limit.
  CancelSource bounded(ctx, reviewLimit_);
  ChangeReview review;
  review.currentValue = currentValue(bounded.context(), req.field);
  const std::string user = format(kReviewUserText, req.field, review.currentValue, req.value);
  auto answer = model_.ChatWithPrompt(bounded.context(), kReviewPrompt, user);
  if (!answer) {
    // A model failure is a normal answer, not an error. A fresh object is returned so that the
    // current value already read does not travel with it.
    ChangeReview unavailable;
    unavailable.analysis = "Analyse IA indisponible : " + answer.error().message() +
                           ". Vous pouvez appliquer la modification a vos risques.";
    return unavailable;
  }
  review.analysis = std::move(*answer);
  review.available = true;
  review.field = req.field;
  review.newValue = req.value;
  return review;
}

// An error means that checkChange refused the request. Later failures, from the known_hosts file
// to the command itself, come back as an outcome with success false and the reason in output.
Expected<ChangeOutcome> Service::ApplyChange(const Context& ctx, const systemChangeRequest& req) {
  if (Status s = checkChange(req); !s) return s.error();
  ChangeOutcome out;
  out.field = req.field;
  out.value = req.value;

  // ssh records the first key only into an existing folder: make sure the
  // file is there, or say why the change was not tried.
  if (Status s = state_.touch(kKnownHosts); !s) {
    out.output = s.error().message();
    return out;
  }

  executor::Extras extras;
  extras.env.push_back("SSHPASS=" + req.password);
  // sudo -S reads one line from its input, hence the newline. SSHPASS serves the login and this
  // line serves sudo, both with the same password.
  extras.input = req.password + "\n";
  const std::string command =
      sshCommand(req.user, hostCommand(req.field, req.value), state_.path(kKnownHosts));
  executor::Result r = exec_.RunUnsafe(ctx, command, extras);
  out.output = r.Stdout + r.Stderr;
  out.success = r.Success;
  // sshpass ends with 5 on a refused password without a word (ssh's own
  // complaint goes to the terminal it reads): say it, in the words by which
  // a refused login is recognised.
  out.passwordRefused = r.ExitCode == kSshpassBadPassword;
  // Text that the command did produce is kept; the fixed sentence only fills an empty output.
  if (out.passwordRefused && out.output.empty()) out.output = kBadPasswordText;
  return out;
}

std::unique_ptr<Service> NewService(executor::Executor& exec, ollama::Client& model,
                                    const state::Store& state, Duration reviewLimit) {
  return std::make_unique<Service>(exec, model, state, reviewLimit);
}

}  // namespace orvane::settings
