/*
 * Answers the system screen by handing each request to the system, settings or certificate service
 * and writing the result as JSON. The plain endpoints are one call made with the request's
 * context; the two change endpoints first parse a body and stop there when that fails. Applying a
 * change also passes through the sign-in throttle when one was given. The root certificate goes
 * out as a raw file instead.
 */
#include "manager/handlers/system.h"

#include "common/log.h"
#include "manager/auth/client.h"
#include "manager/handlers/auth.h"
#include "manager/handlers/respond.h"

namespace orvane::handlers {

void SystemHandler::GetInfo(http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, 200, system_.GatherInfo(r.context()));
}

void SystemHandler::GetStats(http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, 200, system_.GetLiveStats(r.context()));
}

void SystemHandler::GetSettings(http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, 200, settings_.GetSettings(r.context()));
}

void SystemHandler::ValidateChange(http::ResponseWriter& w, http::Request& r) {
  auto req = readJSON<settings::systemChangeRequest>(w, r);
  if (!req) return;
  auto review = settings_.ReviewChange(r.context(), *req);
  if (!review) return writeError(w, 400, review.error().message());
  writeJSON(w, 200, *review);
}

void SystemHandler::ApplyChange(http::ResponseWriter& w, http::Request& r) {
  auto req = readJSON<settings::systemChangeRequest>(w, r);
  if (!req) return;
  // The change tries the password on the workstation's SSH server: with
  // sign-in on, the same throttle as sign-in's keeps it from being an oracle.
  std::optional<auth::Throttle::Permit> permit;
  if (throttle_ != nullptr) {
    // Checked before admission, so a malformed change gets its 400 without asking the throttle for
    // a permit.
    if (Status s = settings::checkChange(*req); !s) return writeError(w, 400, s.error().message());
    auto admission = throttle_->admit(r.context(), auth::clientAddress(r));
    if (!admission.permit) return writeTooManyAttempts(w, admission.retryAfter);
    // Moved out of this block so that the permit is held for the whole of ApplyChange below.
    permit.emplace(std::move(*admission.permit));
  }
  auto outcome = settings_.ApplyChange(r.context(), *req);
  if (!outcome) return writeError(w, 400, outcome.error().message());
  // Only a refused password counts as a failed attempt. A change that fails for another reason
  // reports neither result to the throttle, and the client still gets 200 with the outcome.
  if (permit && outcome->passwordRefused) permit->failed();
  if (permit && outcome->success) permit->succeeded();
  writeJSON(w, 200, *outcome);
}

void SystemHandler::GetCertStatus(http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, 200, certs_.GetCertStatus(r.context()));
}

void SystemHandler::RenewCert(http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, 200, certs_.RenewCert(r.context()));
}

void handleCACert(http::ResponseWriter& w, http::Request&) {
  // Read before any header is set, so the 404 doesn't carry the download's headers.
  auto cert = certs::readRootCert();
  if (!cert) {
    log::line(format("Certificat CA introuvable: %v", cert.error()));
    http::plainError(w, "Certificat CA non disponible", 404);
    return;
  }
  w.header().set("Content-Type", "application/x-x509-ca-cert");
  w.header().set("Content-Disposition", "attachment; filename=caddy-root-ca.crt");
  w.writeHeader(200);
  w.write(*cert);
}

}  // namespace orvane::handlers
