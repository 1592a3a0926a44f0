#include "manager/certs/authority.h"

#include <array>
#include <thread>
#include <utility>

#include "common/file.h"
#include "common/format.h"
#include "common/log.h"
#include "common/strings.h"

namespace orvane::certs {

namespace {

constexpr std::string_view kStateCmd =
    "docker inspect caddy --format '{{.State.Status}}' 2>/dev/null";
constexpr std::string_view kInfoCmd =
    "docker exec caddy cat /data/caddy/pki/authorities/local/root.crt 2>/dev/null | openssl x509 "
    "-noout -subject -dates 2>/dev/null";
constexpr std::string_view kReadRootCmd =
    "docker exec caddy cat /data/caddy/pki/authorities/local/root.crt";
// The certificate arrives on standard input; it is written beside the host
// file and renamed over it, so a failed write leaves the old file whole.
constexpr std::string_view kWriteHostCmd =
    "docker run --rm -i -v /etc/caddy:/etc/caddy alpine sh -c "
    "'cat > /etc/caddy/.caddy-root-ca.crt.tmp && mv -f /etc/caddy/.caddy-root-ca.crt.tmp "
    "/etc/caddy/caddy-root-ca.crt || { rm -f /etc/caddy/.caddy-root-ca.crt.tmp; exit 1; }'";

struct Step {
  std::string_view label;
  std::string_view command;
};
constexpr std::array<Step, 3> kRenewSteps = {{
    {"Arret de Caddy", "docker stop caddy 2>/dev/null"},
    {"Suppression PKI",
     "docker run --rm -v caddy-data:/data alpine sh -c 'rm -rf /data/caddy/pki' 2>/dev/null"},
    {"Demarrage de Caddy", "docker start caddy 2>/dev/null"},
}};

constexpr std::string_view kExtracted = "[OK] Certificat CA extrait";
constexpr std::string_view kNotExtracted =
    "[WARN] Extraction du certificat CA (Caddy peut avoir besoin de quelques secondes)";

}  // namespace

void toJson(json::Writer& w, const certStatusResponse& v) {
  w.beginObject();
  json::member(w, "available", v.available);
  json::member(w, "caddyUp", v.caddyUp);
  json::member(w, "certInfo", v.certInfo);
  w.endObject();
}

void toJson(json::Writer& w, const RenewResult& v) {
  w.beginObject();
  json::member(w, "logs", v.logs);
  json::member(w, "success", v.success);
  w.endObject();
}

Expected<std::string> readRootCert(const std::vector<std::string>& paths) {
  Error last("no path");
  for (const std::string& path : paths) {
    auto content = file::readIfExists(path);
    if (content && *content) return std::move(**content);
    last = content ? Error("open " + path + ": no such file or directory") : content.error();
  }
  return last;
}

Authority::Authority(executor::Executor& exec, Duration settle) : exec_(exec), settle_(settle) {}

certStatusResponse Authority::GetCertStatus(const Context& ctx) {
  certStatusResponse s;
  const executor::Result state = exec_.RunUnsafe(ctx, kStateCmd);
  s.caddyUp = state.Success && text::trimSpace(state.Stdout) == "running";
  const executor::Result info = exec_.RunUnsafe(ctx, kInfoCmd);
  const std::string_view text = text::trimSpace(info.Stdout);
  if (info.Success && !text.empty()) {
    s.available = true;
    s.certInfo = std::string(text);
  }
  return s;
}

RenewResult Authority::RenewCert(const Context& ctx) {
  RenewResult out;
  std::unique_lock lock(renewing_, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(100))) {
    if (ctx.done()) return out;  // the client left while another renewal ran
  }
  if (ctx.done()) return out;

  // From the proxy's stop on, every step runs to its end whatever the client
  // does: a renewal cut short would leave the proxy stopped, and every HTTPS
  // service of the workstation with it. Each command keeps the executor's
  // own time limit.
  const Context steps;
  for (const Step& step : kRenewSteps) {
    const executor::Result r = exec_.RunUnsafe(steps, step.command);
    out.logs.push_back(r.Success ? format("[OK] %s", step.label)
                                 : format("[WARN] %s: %s", step.label, r.Stderr));
  }

  bool extracted = false;
  std::this_thread::sleep_for(settle_);
  const executor::Result root = exec_.RunUnsafe(steps, kReadRootCmd);
  if (root.Success && !text::trimSpace(root.Stdout).empty()) {
    executor::Extras extras;
    extras.input = root.Stdout;
    extracted = exec_.RunUnsafe(steps, kWriteHostCmd, extras).Success;
  }
  out.logs.emplace_back(extracted ? kExtracted : kNotExtracted);

  out.success = true;
  for (const std::string& line : out.logs) {
    out.success = out.success && line.starts_with("[OK]");
    // Also for an administrator whose browser left before the answer.
    log::line("Renouvellement du certificat CA: " + line);
  }
  return out;
}

std::unique_ptr<Authority> NewAuthority(executor::Executor& exec) {
  return std::make_unique<Authority>(exec);
}

}  // namespace orvane::certs
