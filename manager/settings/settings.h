// The workstation's system settings: reading them (host name, time zone,
// name servers, time synchronisation, swap, locale), a review of a proposed
// change by the local language model, and the change itself, made on the
// host as root through an SSH connection to localhost with the
// administrator's account. The password passes only through sshpass's
// environment and the connection's standard input (where sudo reads it):
// never a command line, a log line or an answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/json.h"
#include "manager/executor/executor.h"
#include "manager/ollama/client.h"
#include "manager/state/store.h"

namespace orvane::settings {

// Where ssh records the workstation's host key (first use accepted, a
// changed key refused), in the state folder to survive redeploys; sign-in's
// account check connects the same way and shares it.
inline constexpr std::string_view kKnownHosts = "known_hosts";

struct systemSettingsResponse {
  std::string hostname, timezone, dns, ntp, swap, locale;
};

// Body of the review and of the change.
struct systemChangeRequest {
  std::string field, value, user, password;
};

// The review's answer; without the model, only the analysis and the flag.
struct ChangeReview {
  std::string analysis;
  bool available = false;
  std::string currentValue, field, newValue;
};

// What a change that ran gives back.
struct ChangeOutcome {
  std::string field;
  std::string output;  // standard output followed by standard error
  bool success = false;
  std::string value;
  bool passwordRefused = false;  // the SSH server refused the password (not in the answer)
};

void toJson(json::Writer& w, const systemSettingsResponse& v);
void toJson(json::Writer& w, const ChangeReview& v);
void toJson(json::Writer& w, const ChangeOutcome& v);
Status fromJson(const boost::json::value& v, systemChangeRequest& r);

// The review's system prompt.
extern const std::string_view kReviewPrompt;

// The checks of a change, in order, before anything runs; the error is the
// refusal's French text.
Status checkChange(const systemChangeRequest& req);
// Four decimal numbers from 0 to 255 (no leading zero), separated by dots.
bool isIPv4(std::string_view value);
// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters
// that neither begin nor end with a hyphen; 253 characters at most.
bool isHostName(std::string_view value);

// The command run as root on the host for a checked field and value.
std::string hostCommand(std::string_view field, std::string_view value);
// The local command that runs hostSide on localhost over SSH as user,
// checking the host key against knownHosts.
std::string sshCommand(std::string_view user, std::string_view hostSide,
                       std::string_view knownHosts);

class Service {
 public:
  // reviewLimit bounds a review (the current value and the model's
  // answer), so that its answer, or the "unavailable" one, is written before
  // the server's write limit.
  Service(executor::Executor& exec, ollama::Client& model, const state::Store& state,
          Duration reviewLimit);

  systemSettingsResponse GetSettings(const Context& ctx);
  // Fails (nothing asked) when the field or the value is empty.
  Expected<ChangeReview> ReviewChange(const Context& ctx, const systemChangeRequest& req);
  // Fails, with nothing run, when checkChange refuses the request.
  Expected<ChangeOutcome> ApplyChange(const Context& ctx, const systemChangeRequest& req);

 private:
  std::string runTrimmed(const Context& ctx, std::string_view command);
  std::string currentValue(const Context& ctx, std::string_view field);

  executor::Executor& exec_;
  ollama::Client& model_;
  const state::Store& state_;
  const Duration reviewLimit_;
};

std::unique_ptr<Service> NewService(executor::Executor& exec, ollama::Client& model,
                                    const state::Store& state, Duration reviewLimit);

}  // namespace orvane::settings
