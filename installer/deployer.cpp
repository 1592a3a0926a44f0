#include "installer/deployer.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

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
Expected<tcp::socket::native_handle_type> connectTcp(const std::string& host,
                                                     const std::string& port,
                                                     const std::string& address) {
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
  return static_cast<tcp::socket::native_handle_type>(*copy);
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

// One command on the connection: its channel, what arrives on it and how it
// ended. The channel's callbacks receive the data in arrival order on the
// calling thread (a libssh session must not be used by two threads at once),
// and the two outputs are told apart by their stream.
class Run {
 public:
  using Sink = std::function<void(bool isStderr, std::string_view data)>;

  Run(ssh_session session, Sink sink) : session_(session), sink_(std::move(sink)) {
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
      const auto chunk = static_cast<uint32_t>(std::min<std::size_t>(data.size(), 64 * 1024));
      const int n = ssh_channel_write(channel_, data.data(), chunk);
      if (n == SSH_ERROR) return failure("envoi des donnees");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (ssh_channel_send_eof(channel_) != SSH_OK) return failure("envoi des donnees");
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
        return failure("attente de la commande");
      }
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
  return "t=" + shellWord(tmp) + "; cat > \"$t\" && [ \"$(wc -c < \"$t\")\" -eq " +
         std::to_string(size) + " ] && chmod +x \"$t\" && mv -f \"$t\" " + shellWord(path) +
         " || { rm -f \"$t\"; exit 1; }";
}

struct SshConnection::Impl {
  ssh_session session = nullptr;
  std::string fingerprint;
  bool newHostKey = false;

  ~Impl() {
    if (session == nullptr) return;
    ssh_disconnect(session);
    ssh_free(session);
  }
};

SshConnection::SshConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshConnection::SshConnection(SshConnection&&) noexcept = default;
SshConnection& SshConnection::operator=(SshConnection&&) noexcept = default;
SshConnection::~SshConnection() = default;

const std::string& SshConnection::fingerprint() const {
  return impl_->fingerprint;
}
bool SshConnection::newHostKey() const {
  return impl_->newHostKey;
}

SshConnection::Output SshConnection::exec(std::string_view command) {
  std::string out, err;
  Run run(impl_->session,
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
  Run run(impl_->session,
          [&](bool isStderr, std::string_view data) { (isStderr ? err : out).feed(data); });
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
  Run run(impl_->session, [&](bool isStderr, std::string_view data) {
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
                                   KnownHosts& knownHosts) {
  ensureInit();
  const std::string host = stripBrackets(target.host);
  const std::string address = formatAddress(host, target.port);
  if (!validPort(target.port)) return Error("adresse " + address + ": port invalide");

  auto impl = std::make_unique<SshConnection::Impl>();
  impl->session = ssh_new();
  if (impl->session == nullptr) return Error("libssh: creation de session impossible");
  ssh_session s = impl->session;
  const int noConfig = 0;
  const long limit = kConnectLimitSeconds;
  // The installer's own store, also for libssh's choice of host-key type, and
  // nothing from the user's ssh configuration.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_PORT_STR, target.port.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_USER, target.user.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &limit) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.path().c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.path().c_str()) < 0) {
    return Error("options SSH: " + std::string(ssh_get_error(s)));
  }

  auto fd = connectTcp(host, target.port, address);
  if (!fd) return fd.error();
  // From here on the session owns the socket and closes it.
  socket_t sock = *fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  if (ssh_connect(s) != SSH_OK) {
    return Error("connexion SSH a " + address + ": " + std::string(ssh_get_error(s)));
  }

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
  auto verdict = knownHosts.check(knownHostsName(host, target.port), hostKey);
  if (!verdict) return verdict.error();
  impl->newHostKey = *verdict == KnownHosts::Verdict::Recorded;

  if (Status st = authenticate(s, target.user, password); !st) return st.error();
  return SshConnection(std::move(impl));
}

}  // namespace orvane::installer
