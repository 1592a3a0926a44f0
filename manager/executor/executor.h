// The one way the manager runs shell commands: "bash -c TEXT" with a time
// limit, a fixed environment and complete capture of both outputs, killed
// with everything it started when the limit passes or the caller goes away,
// and one line in the audit log (a file and the process log) per command,
// its control characters escaped. What leaves it (the texts of a result, the
// audit lines) first passes the redactor it was given, which hides secrets.
// Run validates the command first (outside commands); RunUnsafe does not
// (commands the manager composes itself). A command run under a context that
// names whoever asked for it (WithRequester) has that name at the end of its
// audit line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/json.h"
#include "manager/security/validator.h"

namespace orvane::executor {

struct Result {
  std::string Command;
  int ExitCode = 0;  // -1 when killed by a signal (time limit included) or not started
  std::string Stdout;
  std::string Stderr;
  std::int64_t Duration = 0;  // nanoseconds
  bool Success = false;
};

void toJson(json::Writer& w, const Result& r);

// For one RunUnsafe call: entries added to the environment and a text fed to
// standard input. Neither appears in the result or in any log line.
struct Extras {
  std::vector<std::string> env;
  std::optional<std::string> input;
};

// The production environment of commands: PATH, HOME and USER (from the
// manager's own), LANG, LC_ALL and TERM.
std::vector<std::string> restrictedEnv();

// Returns a text with the secrets it knows of hidden.
using Redactor = std::function<std::string(std::string)>;

// ctx naming whoever commands run under it are run for ("user=alice",
// "token=ci"): their audit lines end with a blank and that text.
Context WithRequester(const Context& ctx, std::string who);
// The requester ctx names, or null.
const std::string* RequesterOf(const Context& ctx);

// How the commands ended since start: exit status 0; another exit status;
// killed (time limit, a client gone, a signal); never started; refused
// before running (Run's validation).
struct CommandCounts {
  std::uint64_t ok = 0, failed = 0, killed = 0, notStarted = 0, rejected = 0;
};

class Executor {
 public:
  Executor(const security::Validator& validator, Duration timeout, std::vector<std::string> env,
           Redactor redact = {});
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Trims, validates and runs. A refused command (the validator's verdict, or
  // a NUL byte in the text) is not run: one REJECTED audit line and the error
  // "commande rejetee: <reason>".
  Expected<Result> Run(const Context& ctx, std::string_view command);
  // Runs the text as given. Every outcome is in the result; a command that
  // could not be started has the reason in Stderr.
  Result RunUnsafe(const Context& ctx, std::string_view command, const Extras& extras = {});

  // One audit line for an event that is not a command (a sign-in, a token
  // created): "[time] STATUS | SUBJECT | DETAIL".
  void AuditEvent(std::string_view status, std::string_view subject, std::string_view detail);

  CommandCounts Counts() const;

  void initAuditLog(const std::string& path);
  // The audit file actually opened ("" when none).
  const std::string& auditPath() const { return auditPath_; }

 private:
  Result executeCommand(const Context& ctx, std::string_view command, const Extras& extras);
  // command and detail as they may be shown (redacted).
  void audit(std::string_view status, std::string_view command, std::string_view detail);
  std::string redacted(std::string text) const;

  const security::Validator& validator;
  const Duration timeout;
  const std::vector<std::string> env_;
  const Redactor redact_;
  std::atomic<std::uint64_t> ok_{0}, failed_{0}, killed_{0}, notStarted_{0}, rejected_{0};
  UniqueFd logFile;
  std::string auditPath_;
  std::mutex mu;  // one audit line at a time, file and process log together
};

// Builds the executor and opens its audit log at logPath.
std::unique_ptr<Executor> New(const security::Validator& validator, Duration timeout,
                              const std::string& logPath,
                              std::vector<std::string> env = restrictedEnv(), Redactor redact = {});

}  // namespace orvane::executor
