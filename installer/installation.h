// The installer's main job: the connection test, which logs in to the
// workstation, probes it and remembers the connection, and the installation,
// which deploys the manager (and the optional documentation site) from the
// payload folder step by step, reporting each step as a progress event. All
// remote work runs through the SSH layer as the account itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "installer/credentials.h"
#include "installer/deployer.h"
#include "installer/events.h"
#include "installer/known_hosts.h"

namespace orvane::installer {

struct TestRequest {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string destDir;  // the destination to check; empty: the default
};
Status fromJson(const boost::json::value& v, TestRequest& r);

struct TestAnswer {
  std::string hostname;
  std::string docker;
  std::string ollama;
  // What the account may do, checked before any installation.
  std::string destination;
  bool destinationOk = false;
  bool dockerOk = false;
  std::string hint;     // the commands to run on the workstation; empty when all is well
  std::string hostKey;  // SHA-256 fingerprint of the workstation's key
  bool newHostKey = false;
};
void toJson(json::Writer& w, const TestAnswer& a);

struct TestFailure {
  enum Kind { Encryption, Decryption, Connection } kind;
  std::string message;  // the cause
};

struct InstallRequest {
  std::string destDir;
};
Status fromJson(const boost::json::value& v, InstallRequest& r);

class Installation {
 public:
  Installation(CredentialStore& store, KnownHosts& knownHosts, std::string payloadDir,
               Keepalive keepalive = {});

  // Logs in, probes and, on success, remembers the connection.
  std::variant<TestAnswer, TestFailure> test(const TestRequest& request);

  // While a lease is held, no other installation can start.
  class Lease {
   public:
    explicit Lease(std::atomic<bool>& flag) : flag_(&flag) {}
    Lease(Lease&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (flag_ != nullptr) flag_->store(false);
    }

   private:
    std::atomic<bool>* flag_;
  };
  std::optional<Lease> tryBegin();

  // Runs every step for conn, reporting through emit; returns when the flow
  // has ended and the connection is closed.
  void install(const Connection& conn, const std::function<void(const ProgressEvent&)>& emit);

  const std::string& payloadDir() const { return payloadDir_; }

 private:
  using Emit = std::function<void(const ProgressEvent&)>;
  // The optional documentation site: none of its failures ends the flow.
  void deployDocs(SshConnection& conn, const std::string& dest, const Emit& emit);

  CredentialStore& store_;
  KnownHosts& knownHosts_;
  const std::string payloadDir_;
  const Keepalive keepalive_;
  std::atomic<bool> installing_{false};
};

// The French hint for an account that cannot create dest (and dest-docs) or
// use the container engine ("" when both are fine). dockerState: "yes", "no"
// (installed, not usable by the account) or "missing".
std::string accountHint(const std::string& user, const std::string& dest, bool destinationOk,
                        const std::string& dockerState);

// True when the output of the health request is the manager's own answer.
bool isHealthy(std::string_view output);

}  // namespace orvane::installer
