/*
 * Runs command texts through bash and records how each one ended. Run trims and checks the text,
 * RunUnsafe skips that, and both meet in executeCommand, which starts the process, fills the
 * Result, adds to one counter and writes the audit line; a refusal in Run does its own counting
 * and auditing. Command texts are redacted before audit receives them, because audit itself only
 * shortens and escapes. The counters are atomics, so the mutex is needed only for writing audit
 * lines.
 */
#include "manager/executor/executor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/format.h"
#include "common/log.h"
#include "common/process.h"
#include "common/strings.h"

namespace orvane::executor {

namespace {

std::string getenvOrEmpty(const char* name) {
  // An unset variable becomes an empty string, since building a std::string from a null pointer is
  // undefined.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// "2026-12-15 02:10:37", local time.
std::string auditTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The _r form fills the caller's own tm. Commands may end on several threads at once, and audit
  // asks for the time before it takes its lock, so localtime's shared buffer would not do.
  localtime_r(&now, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// Creates dir and its missing parents with mode (the umask applies, as for
// any directory the manager makes).
bool makeDirs(const std::filesystem::path& dir, mode_t mode) {
  // Ends the recursion for a relative path: "audit.log" has an empty parent, which needs no
  // creating.
  if (dir.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (!makeDirs(dir.parent_path(), mode)) return false;
  // mkdir also fails when someone else made the directory since the check above; that still counts
  // as success.
  return ::mkdir(dir.c_str(), mode) == 0 || std::filesystem::is_directory(dir, ec);
}

constexpr std::string_view kNulReason = "octet nul interdit dans la commande";

const ContextKey<std::string> kRequester;

// The detail of a command's audit line, with whoever asked for it.
std::string withRequester(const Context& ctx, std::string detail) {
  if (const std::string* who = RequesterOf(ctx)) detail.append(" ").append(*who);
  return detail;
}

}  // namespace

Context WithRequester(const Context& ctx, std::string who) {
  return ctx.withValue(kRequester, std::move(who));
}

const std::string* RequesterOf(const Context& ctx) {
  return ctx.value(kRequester);
}

void toJson(json::Writer& w, const Result& r) {
  w.beginObject();
  json::member(w, "command", r.Command);
  json::member(w, "exitCode", r.ExitCode);
  json::member(w, "stdout", r.Stdout);
  json::member(w, "stderr", r.Stderr);
  json::member(w, "duration", r.Duration);
  json::member(w, "success", r.Success);
  w.endObject();
}

std::vector<std::string> restrictedEnv() {
  return {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + getenvOrEmpty("HOME"),
      "USER=" + getenvOrEmpty("USER"),
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      "TERM=xterm",
  };
}

Executor::Executor(const security::Validator& v, Duration t, std::vector<std::string> env,
                   Redactor redact)
    : validator(v), timeout(t), env_(std::move(env)), redact_(std::move(redact)) {}

std::unique_ptr<Executor> New(const security::Validator& validator, Duration timeout,
                              const std::string& logPath, std::vector<std::string> env,
                              Redactor redact) {
  auto e = std::make_unique<Executor>(validator, timeout, std::move(env), std::move(redact));
  // Opened before the pointer is handed out: initAuditLog sets logFile without taking the lock
  // that audit holds while using it.
  e->initAuditLog(logPath);
  return e;
}

void Executor::initAuditLog(const std::string& logPath) {
  std::string path = logPath;
  // When the directories cannot be made, the log goes to "audit.log" in the working directory. A
  // failure of the open below has no such second choice: audit lines then reach the process log
  // only.
  if (!makeDirs(std::filesystem::path(logPath).parent_path(), 0750)) path = "audit.log";
  // O_APPEND puts each write at the current end of the file, even if another process has it open;
  // O_CLOEXEC keeps the descriptor out of the commands started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    log::line(format("Avertissement: impossible d'ouvrir le fichier d'audit %s: %v", path,
                     "open " + path + ": " + errnoText(errno)));
    return;
  }
  logFile.reset(fd);
  auditPath_ = path;
}

std::string Executor::redacted(std::string text) const {
  // A default-constructed Redactor is empty and tests false; calling it would throw, so the text
  // passes unchanged.
  return redact_ ? redact_(std::move(text)) : text;
}

void Executor::audit(std::string_view status, std::string_view command, std::string_view detail) {
  // Control characters written as escapes: one command is always one line,
  // and a line feed in a command cannot forge another. Its first bytes are
  // enough to tell it: a request cannot fill the disk through this line (the
  // details quote no more of it).
  const std::string line =
      format("[%s] %s | %s | %s\n", auditTime(), status,
             text::escapeControls(text::excerpt(command)), text::escapeControls(detail));
  // The line, with its time, was built before this point, so concurrent commands may appear
  // slightly out of the order of their stamps.
  std::lock_guard lock(mu);
  log::line("AUDIT: " + std::string(text::trimSpace(line)));
  if (logFile) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // write may take only part of the line: if 60 of 100 bytes go out, the next pass sends the
      // remaining 40. Holding the lock over the whole loop keeps another thread's line from
      // landing between the pieces.
      const ssize_t w = ::write(logFile.get(), p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // a failed audit write does not stop the command's answer
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

CommandCounts Executor::Counts() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  // Each counter is read on its own, so the five need not belong to one instant while commands are
  // ending. Relaxed order is enough because no other data depends on them.
  return {ok_.load(relaxed), failed_.load(relaxed), killed_.load(relaxed),
          notStarted_.load(relaxed), rejected_.load(relaxed)};
}

void Executor::AuditEvent(std::string_view status, std::string_view subject,
                          std::string_view detail) {
  audit(status, subject, detail);
}

Expected<Result> Executor::Run(const Context& ctx, std::string_view command) {
  const std::string_view trimmed = text::trimSpace(command);
  // bash would see the text only up to a NUL byte, the validator all of it:
  // what is judged must be what runs.
  if (trimmed.find('\0') != std::string_view::npos) {
    audit("REJECTED", redacted(std::string(trimmed)), withRequester(ctx, std::string(kNulReason)));
    rejected_.fetch_add(1, std::memory_order_relaxed);
    return Error(std::string(kNulReason)).wrap("commande rejetee");
  }
  if (Status s = validator.Validate(trimmed); !s) {
    audit("REJECTED", redacted(std::string(trimmed)),
          withRequester(ctx, redacted(s.error().message())));
    rejected_.fetch_add(1, std::memory_order_relaxed);
    return s.error().wrap("commande rejetee");
  }
  return executeCommand(ctx, trimmed, {});
}

Result Executor::RunUnsafe(const Context& ctx, std::string_view command, const Extras& extras) {
  return executeCommand(ctx, command, extras);
}

Result Executor::executeCommand(const Context& ctx, std::string_view command,
                                const Extras& extras) {
  // The time limit and the reported duration both count from this instant.
  const auto start = std::chrono::steady_clock::now();
  process::Spec spec;
  spec.program = "bash";
  spec.args = {"-c", std::string(command)};
  spec.env = env_;
  // Added to this call's copy; env_ itself stays the same for every command.
  spec.env.insert(spec.env.end(), extras.env.begin(), extras.env.end());
  spec.input = extras.input;

  process::Outcome outcome = process::run(spec, ctx, deadlineAfter(timeout, start));

  Result r;
  r.Command = redacted(std::string(command));
  r.Stdout = redacted(std::move(outcome.stdoutText));
  // Nothing ran: the reason stands where the command's complaints would.
  r.Stderr = redacted(outcome.started ? std::move(outcome.stderrText) : std::move(outcome.error));
  r.ExitCode = outcome.exited ? outcome.status : -1;
  // A command ending with "exit 3" has exited with status 3: ExitCode 3, counted in failed_,
  // audited as FAIL(3). One killed at the time limit has not exited: ExitCode -1, counted in
  // killed_, audited as FAIL(-1). One that never started is audited the same way but counted in
  // notStarted_, which is why started is tested first below.
  r.Success = outcome.exited && outcome.status == 0;
  (!outcome.started ? notStarted_
   : r.Success      ? ok_
   : outcome.exited ? failed_
                    : killed_)
      .fetch_add(1, std::memory_order_relaxed);
  // Taken after the outputs were redacted, so that work is included in the duration.
  const Duration elapsed = std::chrono::steady_clock::now() - start;
  r.Duration = elapsed.count();
  const std::string detail = withRequester(ctx, format("duration=%v", elapsed));
  audit(r.Success ? std::string("OK") : format("FAIL(%d)", r.ExitCode), r.Command, detail);
  return r;
}

}  // namespace orvane::executor
