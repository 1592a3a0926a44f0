#include "installer/deployer.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "common/strings.h"
#include "installer/line_splitter.h"
#include "installer/platform.h"

namespace orvane::installer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr long kConnectLimitSeconds = 10;

std::string stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// The TCP connection, made here rather than by libssh so that the time limit
// covers name resolution and connection alike, and so that a refused
// connection is reported as such on every system.
Expected<platform::NativeSocket> connectTcp(const std::string& host, const std::string& port,
                                            const std::string& address,
                                            const Keepalive& keepalive) {
  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket socket(io);
  asio::steady_timer timer(io, kConnectLimit);
  boost::system::error_code result = asio::error::would_block;
  bool timedOut = false;
  resolver.async_resolve(
      host, port, tcp::resolver::numeric_service,
      [&](const boost::system::error_code& ec, const tcp::resolver::results_type& endpoints) {
        if (ec) {
          result = ec;
          timer.cancel();
          return;
        }
        asio::async_connect(socket, endpoints,
                            [&](const boost::system::error_code& cec, const tcp::endpoint&) {
                              result = cec;
                              timer.cancel();
                            });
      });
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    timedOut = true;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  io.run();
  if (timedOut) {
    return Error("connexion a " + address + ": delai de " + std::to_string(kConnectLimitSeconds) +
                 " s depasse");
  }
  if (result) return Error("connexion a " + address + ": " + lowerFirst(result.message()));
  // libssh takes a handle of its own; the socket here closes with the function.
  auto copy = platform::duplicateSocket(socket.native_handle());
  if (!copy) return Error("connexion a " + address + ": " + copy.error().message());
  // Not required: the SSH-level watch below notices a dead link by itself.
  (void)platform::setKeepAlive(*copy, keepalive.interval, keepalive.deadline - keepalive.interval);
  return *copy;
}

constexpr platform::NativeSocket kNoSocket = -1;

// Host-key algorithms in libssh's own order of preference.
constexpr const char* kHostKeyAlgorithms[] = {
    "ssh-ed25519",         "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256", "rsa-sha2-512",        "rsa-sha2-256",
};

// The host-key algorithms to offer when the store holds a key of type for
// the address: those that verify that key first, so that a server with
// several keys shows the one on record.
std::string hostKeyPreference(const std::string& type) {
  std::vector<std::string> list;
  if (type == "ssh-rsa") {
    list = {"rsa-sha2-512", "rsa-sha2-256"};
  } else {
    list = {type};
  }
  for (const char* algorithm : kHostKeyAlgorithms) {
    if (std::find(list.begin(), list.end(), algorithm) == list.end()) list.emplace_back(algorithm);
  }
  std::string joined;
  for (const auto& algorithm : list) joined += (joined.empty() ? "" : ",") + algorithm;
  return joined;
}

void ensureInit() {
  // Needed once per process when libssh is linked statically.
  [[maybe_unused]] static const int init = ssh_init();
}

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

struct EventDeleter {
  ssh_session session;
  void operator()(ssh_event e) const {
    ssh_event_remove_session(e, session);
    ssh_event_free(e);
  }
};

// The session's calls return at once while it lives: for the watch's own
// exchanges, which must never wait on the workstation.
class NonBlocking {
 public:
  explicit NonBlocking(ssh_session s) : s_(s) { ssh_set_blocking(s_, 0); }
  ~NonBlocking() { ssh_set_blocking(s_, 1); }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  ssh_session s_;
};

}  // namespace

// Tells a dead link from a command that is merely silent. Every byte from
// the workstation counts as a sign of life. After an interval without one,
// a session channel is opened and dropped again: any live server answers
// that at once, whatever its commands are doing. After the deadline without
// one, the link is dead and its socket is shut down, so that every later
// operation fails at once instead of waiting for a peer that is gone.
class Heartbeat {
 public:
  Heartbeat(ssh_session session, platform::NativeSocket socket, Keepalive keepalive)
      : session_(session), socket_(socket), keepalive_(keepalive) {
    ssh_set_counters(session_, &traffic_, nullptr);
    restart();
  }
  ~Heartbeat() {
    if (probe_ != nullptr) {
      NonBlocking nb(session_);
      ssh_channel_free(probe_);
    }
    ssh_set_counters(session_, nullptr, nullptr);
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // The installer is about to wait for the workstation: silence counts from
  // now (time spent on the installer's own side is no silence).
  void restart() {
    heard_ = probed_ = Clock::now();
    heardBytes_ = traffic_.in_bytes;
  }

  bool lost() const { return lost_; }

  // An error once the link is dead; may send a probe.
  Status check() {
    if (lost_) return deadError();
    const auto now = Clock::now();
    if (traffic_.in_bytes != heardBytes_) {
      heardBytes_ = traffic_.in_bytes;
      heard_ = now;
    }
    if (probe_ != nullptr) settleProbe();
    if (now - heard_ >= keepalive_.deadline) {
      lost_ = true;
      platform::shutdownSocket(socket_);
      return deadError();
    }
    if (probe_ == nullptr && now - heard_ >= keepalive_.interval &&
        now - probed_ >= keepalive_.interval) {
      sendProbe(now);
    }
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;

  Error deadError() const {
    return Error("le serveur ne repond plus depuis " + std::to_string(keepalive_.deadline.count()) +
                 " s (connexion SSH perdue)");
  }

  void sendProbe(Clock::time_point now) {
    probed_ = now;
    probe_ = ssh_channel_new(session_);
    if (probe_ != nullptr) settleProbe();
  }

  // Sends the probe, or looks for its answer: once it has come (an opened
  // channel, or a refusal: an answer too), the probe is done with.
  void settleProbe() {
    NonBlocking nb(session_);
    if (ssh_channel_open_session(probe_) == SSH_AGAIN) return;
    ssh_channel_free(probe_);
    probe_ = nullptr;
  }

  ssh_session session_;
  platform::NativeSocket socket_;
  Keepalive keepalive_;
  ssh_counter_struct traffic_{};  // what libssh moved through the socket
  std::uint64_t heardBytes_ = 0;
  Clock::time_point heard_;
  Clock::time_point probed_;
  ssh_channel probe_ = nullptr;
  bool lost_ = false;
};

struct SshConnection::Impl {
  ssh_session session = nullptr;
  platform::NativeSocket socket = kNoSocket;  // ours, until closed
  bool handedOver = false;                    // ssh_connect has used it
  std::unique_ptr<Heartbeat> heartbeat;
  std::string fingerprint;
  bool newHostKey = false;

  ~Impl() {
    heartbeat.reset();
    bool ours = socket != kNoSocket;
    if (session != nullptr) {
      // libssh never closes a socket it was given, except after a transport
      // error, when it also forgets it: the socket is ours to close while
      // libssh still holds it. (Should ssh_connect fail before it takes the
      // socket, the handle is left open rather than risk closing a number
      // that another thread has been given since.)
      if (handedOver) ours = ours && ssh_get_fd(session) == static_cast<socket_t>(socket);
      ssh_disconnect(session);
      ssh_free(session);
    }
    if (ours) platform::closeSocket(socket);
  }
};

namespace {

// One command on the connection: its channel, what arrives on it and how it
// ended. The channel's callbacks receive the data in arrival order on the
// calling thread (a libssh session must not be used by two threads at once),
// and the two outputs are told apart by their stream.
class Run {
 public:
  using Sink = std::function<void(bool isStderr, std::string_view data)>;

  Run(SshConnection::Impl& conn, Sink sink)
      : session_(conn.session), heartbeat_(*conn.heartbeat), sink_(std::move(sink)) {
    std::memset(&callbacks_, 0, sizeof callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = onData;
    callbacks_.channel_exit_status_function = onExitStatus;
    callbacks_.channel_exit_signal_function = onExitSignal;
    callbacks_.channel_close_function = onClose;
    ssh_callbacks_init(&callbacks_);
  }
  ~Run() {
    if (channel_ != nullptr) {
      ssh_channel_close(channel_);
      ssh_channel_free(channel_);
    }
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Status start(std::string_view command) {
    if (Status st = heartbeat_.check(); !st) return st;
    heartbeat_.restart();
    channel_ = ssh_channel_new(session_);
    if (channel_ == nullptr) return failure("ouverture de session SSH");
    if (ssh_channel_open_session(channel_) != SSH_OK) return failure("ouverture de session SSH");
    ssh_set_channel_callbacks(channel_, &callbacks_);
    const std::string cmd(command);
    if (ssh_channel_request_exec(channel_, cmd.c_str()) != SSH_OK) {
      return failure("execution de la commande");
    }
    return {};
  }

  Status writeInput(std::string_view data) {
    while (!data.empty()) {
      // A write waits for the workstation's window at most the session's
      // time limit, and may then have written nothing.
      if (Status st = heartbeat_.check(); !st) return st;
      const auto chunk = static_cast<uint32_t>(std::min<std::size_t>(data.size(), 64 * 1024));
      const int n = ssh_channel_write(channel_, data.data(), chunk);
      if (n == SSH_ERROR) return lostOr(failure("envoi des donnees"));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (ssh_channel_send_eof(channel_) != SSH_OK) return lostOr(failure("envoi des donnees"));
    return {};
  }

  // Waits for the command's end; its error as the caller reports it.
  Status wait() {
    std::unique_ptr<std::remove_pointer_t<ssh_event>, EventDeleter> event(ssh_event_new(),
                                                                          EventDeleter{session_});
    if (!event || ssh_event_add_session(event.get(), session_) != SSH_OK) {
      return failure("attente de la commande");
    }
    while (!closed_ && !ssh_channel_is_closed(channel_)) {
      if (ssh_event_dopoll(event.get(), 1000) == SSH_ERROR || !ssh_is_connected(session_)) {
        return lostOr(failure("attente de la commande"));
      }
      if (Status st = heartbeat_.check(); !st) return st;
    }
    if (exitStatus_) {
      if (*exitStatus_ == 0) return {};
      return Error("la commande s'est terminee avec le code " + std::to_string(*exitStatus_));
    }
    if (!exitSignal_.empty())
      return Error("la commande a ete arretee par le signal " + exitSignal_);
    return Error("la session SSH s'est fermee sans code de sortie");
  }

 private:
  Error failure(const std::string& what) const {
    return Error(what + ": " + std::string(ssh_get_error(session_)));
  }
  // A link found dead is said so, rather than by libssh's words for the
  // socket it was cut from.
  Error lostOr(Error e) const {
    if (Status st = heartbeat_.check(); !st && heartbeat_.lost()) return st.error();
    return e;
  }

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self) {
    static_cast<Run*>(self)->sink_(isStderr != 0, {static_cast<const char*>(data), len});
    return static_cast<int>(len);
  }
  static void onExitStatus(ssh_session, ssh_channel, int status, void* self) {
    static_cast<Run*>(self)->exitStatus_ = status;
  }
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*,
                           const char*, void* self) {
    static_cast<Run*>(self)->exitSignal_ = signal != nullptr ? signal : "?";
  }
  static void onClose(ssh_session, ssh_channel, void* self) {
    static_cast<Run*>(self)->closed_ = true;
  }

  ssh_session session_;
  Heartbeat& heartbeat_;
  Sink sink_;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_;
  std::optional<int> exitStatus_;
  std::string exitSignal_;
  bool closed_ = false;
};

Status authenticate(ssh_session session, const std::string& user, const std::string& password) {
  int rc = ssh_userauth_password(session, nullptr, password.c_str());
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR)
    return Error("authentification: " + std::string(ssh_get_error(session)));
  // Keyboard-interactive: the password answers every question; a server may
  // ask several rounds (the last one often without any question).
  rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
    const int n = ssh_userauth_kbdint_getnprompts(session);
    for (int i = 0; i < n; ++i) {
      if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), password.c_str()) < 0) {
        return Error("authentification: " + std::string(ssh_get_error(session)));
      }
    }
    rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR)
    return Error("authentification: " + std::string(ssh_get_error(session)));
  return Error("authentification refusee pour " + user +
               " (mot de passe et clavier interactif essayes)");
}

}  // namespace

std::string formatAddress(std::string_view host, std::string_view port) {
  const std::string h = stripBrackets(host);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::string(port);
  return h + ":" + std::string(port);
}

std::string knownHostsName(std::string_view host, std::string_view port) {
  const std::string h = text::toLowerAscii(stripBrackets(host));
  if (port == "22") return h;
  return "[" + h + "]:" + std::string(port);
}

std::string shellWord(std::string_view value) {
  return text::shellQuote(value);
}

std::string uploadCommand(const std::string& path, std::size_t size, std::string_view tmpSuffix) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string tmp = dir + "." + base + ".upload-" + std::string(tmpSuffix);
  // "--": a relative path may begin with a dash.
  return "t=" + shellWord(tmp) + "; cat > \"$t\" && [ \"$(wc -c < \"$t\")\" -eq " +
         std::to_string(size) + " ] && chmod +x -- \"$t\" && mv -f -- \"$t\" " + shellWord(path) +
         " || { rm -f -- \"$t\"; exit 1; }";
}

SshConnection::SshConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshConnection::SshConnection(SshConnection&&) noexcept = default;
SshConnection& SshConnection::operator=(SshConnection&&) noexcept = default;
SshConnection::~SshConnection() = default;

bool SshConnection::lost() const {
  return impl_->heartbeat != nullptr && impl_->heartbeat->lost();
}

const std::string& SshConnection::fingerprint() const {
  return impl_->fingerprint;
}
bool SshConnection::newHostKey() const {
  return impl_->newHostKey;
}

SshConnection::Output SshConnection::exec(std::string_view command) {
  std::string out, err;
  Run run(*impl_,
          [&](bool isStderr, std::string_view data) { (isStderr ? err : out).append(data); });
  Output result;
  result.status = run.start(command);
  if (result.status) result.status = run.wait();
  result.text = out.empty() ? std::move(err) : std::move(out);
  return result;
}

Status SshConnection::execStream(std::string_view command,
                                 const std::function<void(std::string_view)>& onLine) {
  LineSplitter out(onLine), err(onLine);
  Run run(*impl_, [&](bool isStderr, std::string_view data) { (isStderr ? err : out).feed(data); });
  Status st = run.start(command);
  if (st) st = run.wait();
  out.finish();
  err.finish();
  return st;
}

Status SshConnection::upload(std::string_view content, const std::string& path) {
  // A name of its own for the temporary file, so that two uploads of the
  // same file never write into each other's.
  std::random_device random;
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
  std::string err;
  Run run(*impl_, [&](bool isStderr, std::string_view data) {
    if (isStderr && err.size() < 4096) err.append(data);
  });
  Status st = run.start(uploadCommand(path, content.size(), suffix));
  if (st) st = run.writeInput(content);
  if (st) st = run.wait();
  if (!st && !text::trimSpace(err).empty()) {
    return Error(st.error().message() + ": " + std::string(text::trimSpace(err)));
  }
  return st;
}

Expected<SshConnection> sshConnect(const SshTarget& target, const std::string& password,
                                   KnownHosts& knownHosts, Keepalive keepalive) {
  ensureInit();
  const std::string host = stripBrackets(target.host);
  const std::string address = formatAddress(host, target.port);
  if (!validPort(target.port)) return Error("adresse " + address + ": port invalide");
  const std::string name = knownHostsName(host, target.port);
  auto stored = knownHosts.lookup(name);
  if (!stored) return stored.error();

  auto impl = std::make_unique<SshConnection::Impl>();
  impl->session = ssh_new();
  if (impl->session == nullptr) return Error("libssh: creation de session impossible");
  ssh_session s = impl->session;
  const int noConfig = 0;
  const long limit = kConnectLimitSeconds;
  // Nothing from the user's ssh configuration or known-hosts files: libssh
  // would read them through the narrow file API, which misses paths with
  // letters outside the system's code page on Windows.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_PORT_STR, target.port.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_USER, target.user.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &limit) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, platform::nullDevice()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, platform::nullDevice()) < 0) {
    return Error("options SSH: " + std::string(ssh_get_error(s)));
  }
  if (*stored) {
    // Not fatal: the check below still compares whatever key comes.
    (void)ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostKeyPreference((*stored)->type).c_str());
  }

  auto fd = connectTcp(host, target.port, address, keepalive);
  if (!fd) return fd.error();
  impl->socket = *fd;
  socket_t sock = static_cast<socket_t>(*fd);
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  impl->handedOver = true;
  if (ssh_connect(s) != SSH_OK) {
    return Error("connexion SSH a " + address + ": " + std::string(ssh_get_error(s)));
  }
  impl->heartbeat = std::make_unique<Heartbeat>(s, impl->socket, keepalive);

  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK) {
    return Error("cle d'hote de " + address + ": " + std::string(ssh_get_error(s)));
  }
  Key key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr) {
    return Error("cle d'hote de " + address + ": lecture impossible");
  }
  const HostKey hostKey{ssh_key_type_to_char(ssh_key_type(key.get())), b64};
  ssh_string_free_char(b64);
  unsigned char* hash = nullptr;
  std::size_t hashLen = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLen) == SSH_OK) {
    if (char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLen)) {
      impl->fingerprint = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }

  // The password goes only to a server whose key is the one on record.
  auto verdict = knownHosts.check(name, hostKey);
  if (!verdict) return verdict.error();
  impl->newHostKey = *verdict == KnownHosts::Verdict::Recorded;

  if (Status st = authenticate(s, target.user, password); !st) return st.error();
  return SshConnection(std::move(impl));
}

}  // namespace orvane::installer
