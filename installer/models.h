// The language models the installer offers for the workstation's model
// server: a fixed, curated list with the installed state read from the
// server's own list, and the download of one model with the server's
// progress relayed line by line. Both reach the model server through curl
// over SSH with the remembered connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "installer/credentials.h"
#include "installer/deployer.h"
#include "installer/known_hosts.h"

namespace orvane::installer {

struct ModelInfo {
  std::string name;
  std::string size;
  std::string description;
  bool installed = false;
};
void toJson(json::Writer& w, const ModelInfo& m);

struct PullRequest {
  std::string name;
};
Status fromJson(const boost::json::value& v, PullRequest& r);

// A fresh copy of the curated list, nothing installed.
std::vector<ModelInfo> curatedModels();

// Marks the entries that the model server's list (the body of its GET
// /api/tags) holds under exactly their reference, an untagged name standing
// for its ":latest" form. A body that does not read leaves the list as it is.
void markInstalled(std::vector<ModelInfo>& models, std::string_view tagsBody);

// The remote command that asks the model server to download name, streamed.
std::string pullCommand(const std::string& name);

class Models {
 public:
  explicit Models(KnownHosts& knownHosts, Keepalive keepalive = {})
      : knownHosts_(knownHosts), keepalive_(keepalive) {}

  // The curated list, marked from the workstation when conn is given; any
  // failure leaves every entry not installed.
  std::vector<ModelInfo> list(const std::optional<Connection>& conn);

  struct PullFailure {
    int status;  // HTTP status for the page
    std::string message;
  };
  // Connects (failures are returned before anything is relayed), then calls
  // started() and relays each non-blank line of the model server's answer to
  // emit, and ends with one last event: {"status":"done"} when the server
  // reported success, else {"error":...,"status":"error"}.
  std::optional<PullFailure> pull(const Connection& conn, const std::string& name,
                                  const std::function<bool()>& started,
                                  const std::function<void(std::string_view)>& emit);

 private:
  KnownHosts& knownHosts_;
  const Keepalive keepalive_;
};

}  // namespace orvane::installer
