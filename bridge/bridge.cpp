#include "bridge/bridge.h"

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <csignal>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <sys/stat.h>

#include "bridge/connection_budget.h"
#include "bridge/devices.h"
#include "bridge/hash_worker.h"
#include "bridge/http.h"
#include "bridge/http_access.h"
#include "bridge/nut_session.h"
#include "bridge/peer_user.h"
#include "bridge/tls.h"
#include "bridge/web_site.h"
#include "common/platform/files.h"
#include "common/platform/platform.h"
#include "common/platform/secret.h"
#include "common/formats/userpath.h"

namespace korval::bridge {
namespace {

using asio::ip::tcp;
constexpr std::chrono::milliseconds kTickInterval{1000};
constexpr std::chrono::seconds kRefreshInterval{1};
constexpr std::chrono::milliseconds kAcceptRetry{100};
// While a page listens on the stream, the groups are read this often, so that
// a rewritten display file shows within a second.
constexpr std::chrono::milliseconds kStreamInterval{250};
// Unsent output of one client beyond which it is read no more (NUT) or
// dropped (a stream): what a client that never reads can cost.
constexpr size_t kMaxUnsent = 64 * 1024;
// How long a TLS client may take to answer the bridge's close_notify.
constexpr std::chrono::seconds kTlsShutdownWait{2};
// The first byte of a TLS handshake record: on the HTTP listener, TLS and
// plain HTTP share a port and the first byte tells them apart.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
// Password checks waiting for the hash worker at most; no more than the
// clients that can be connected at once.
constexpr size_t kMaxWaitingHashes = 4096;

enum class Listener { Nut, Metrics };

std::string AddressText(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

std::string PeerAddress(const tcp::socket& socket) {
  asio::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error)
    return "";
  return AddressText(peer.address());
}

}  // namespace

struct Connection {
  Connection(asio::io_context& io, tcp::socket s, Listener l, std::string address, SteadyTime now)
      : socket(std::move(s)), listener(l), peer(std::move(address)), holdTimer(io) {
    lastLine = now;
  }
  tcp::socket socket;
  // Over TLS once the handshake is done (or going on): every read and write
  // goes through it.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  Listener listener;
  const std::string peer;
  BudgetClient client;  // who it is counted as
  std::array<char, 4096> buffer{};
  std::string received;
  // Output: writing is in flight, sending waits behind it. Together they are
  // the unsent output that the limit bounds.
  std::string writing;
  std::string sending;
  bool reading = false;
  bool closeAfterWrite = false;
  bool closed = false;
  bool answered = false;  // HTTP: the one request of the connection is answered
  // Neither read nor written meanwhile: the first byte is awaited, or the TLS
  // handshake or shutdown is going on.
  bool waiting = false;
  bool startTls = false;  // NUT: STARTTLS answered, the handshake follows its reply
  SteadyTime lastLine;
  std::unique_ptr<NutSession> session;
  // A reply held back (a LOGIN after failures): nothing more is read or
  // answered before it goes out.
  std::optional<SteadyTime> heldUntil;
  std::string held;
  asio::steady_timer holdTimer;
  // An HTTP stream: more output once a second, until it has lasted its time.
  std::function<std::optional<std::string>()> next;
  SteadyTime streamStart{};
  // Set when it closes, so that its password check waiting on the hash
  // worker is skipped.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);

  size_t Unsent() const { return writing.size() + sending.size(); }
};

struct KORVALbridge::Impl {
  Impl(const Clock& c, std::string root, std::string key, Reporter r, Reporter i)
      : clock(c),
        dataRoot(std::move(root)),
        keyPath(std::move(key)),
        report(std::move(r)),
        inform(i ? std::move(i) : report) {
    context.clock = &clock;
    context.devices = [this]() -> const DeviceView& { return Devices(); };
    AddRoutes();
    ServeWeb(WebSetup{dataRoot, ",", WebTexts(), WebFiles()});
  }

  const Clock& clock;
  const std::string dataRoot;
  const std::string keyPath;
  Reporter report;
  Reporter inform;
  BridgeSettings settings;
  BridgeCounters counters;
  NutContext context;
  HttpRouter router;
  HttpAccess access;
  std::string systemSettingsPath = kSystemSettingsPath;
  std::optional<unsigned> systemSettingsOwner;
  std::shared_ptr<asio::ssl::context> tlsContext;

  asio::io_context io;
  HashWorker hashes{io, kMaxWaitingHashes};
  // One acceptor per listen address; a list, so that each stays where the
  // accept handlers find it.
  std::list<tcp::acceptor> nutAcceptors;
  std::list<tcp::acceptor> metricsAcceptors;
  asio::steady_timer retryTimer{io};
  std::set<std::shared_ptr<Connection>> connections;
  ConnectionBudget nutBudget;
  ConnectionBudget metricsBudget;
  // Root, the members of the data root's group and the reserved users.
  std::set<uint32_t> trustedUsers;

  DeviceView view;
  DeviceWatches watches;
  bool haveView = false;
  SteadyTime lastRefresh{};

  std::unique_ptr<WebSite> web;

  const DeviceView& Devices(std::chrono::milliseconds interval = kRefreshInterval) {
    const SteadyTime now = clock.Monotonic();
    if (!haveView || now - lastRefresh >= interval) {
      view = ReadDevices(dataRoot, std::chrono::system_clock::now(), now, watches);
      haveView = true;
      lastRefresh = now;
      ++counters.refreshes;
    }
    return view;
  }

  // Every HTTP route of the metrics listener. TLS and authentication are
  // checked before any of them (HttpAnswer).
  void AddRoutes() {
    router.Get("/metrics", [this](const HttpRequest&) {
      HttpResponse response;
      response.contentType = kMetricsContentType;
      response.body = MetricsText(Devices(), counters, settings.site);
      return response;
    });
    router.Get("/", [](const HttpRequest&) {
      return TextResponse(200, "KORVALbridge: the metrics are at /metrics\n");
    });
  }

  // The web page and its API (bridge/web_site.h), on the same routes.
  void ServeWeb(WebSetup setup) {
    web = std::make_unique<WebSite>(std::move(setup));
    web->AddRoutes(
        router, [this]() -> const DeviceView& { return Devices(); },
        [this] { return counters.refreshes; }, [this] { return clock.Now(); });
  }

  // Four times a second while a page listens: the changes, the new events
  // and the heartbeat, out to every stream at once.
  void StreamTick() {
    if (web->Streams() == 0)
      return;
    web->StreamTick(Devices(kStreamInterval), clock.Now(), clock.Monotonic());
    FeedStreams();
  }

  void LoadMonitorPassword() {
    const std::string stored = settings.monitorPassword;
    if (stored.empty())
      return;
    const SecretResult plain = RevealSecret(stored, keyPath, MonitorPasswordBinding());
    if (!plain.value) {
      report("the monitor password cannot be read, nobody can log in: " + plain.error);
      return;
    }
    context.monitorUser = settings.monitorUser;
    context.monitorPassword = *plain.value;
    // An older form (or a plain one) is bound to the monitor use at once.
    if (!IsBound(stored)) {
      const std::string error =
          StoreMonitorLogin(dataRoot, settings.monitorUser, *plain.value, keyPath);
      if (error.empty())
        inform("monitor password bound to " + MonitorPasswordBinding().peer);
      else
        report("the monitor password could not be bound: " + error);
    }
  }

  // The certificate for HTTPS and STARTTLS, and the HTTP login. A certificate
  // that is set and cannot be used keeps the HTTP listener closed: it is not
  // served in the plain instead.
  void LoadTls() {
    if (settings.Tls() && settings.httpClosed.empty()) {
      TlsSetup setup =
          MakeTlsContext(settings.certificateFile, settings.keyFile, systemSettingsOwner);
      if (setup.context)
        tlsContext = std::move(setup.context);
      else
        settings.httpClosed = setup.error;
    }
    context.tlsAvailable = tlsContext != nullptr;
    access.Configure(settings.httpUser, settings.httpPasswordHash, tlsContext != nullptr);
    if (access.Authenticates() && !tlsContext)
      inform("HTTP basic authentication without a certificate: only clients on loopback can log in");
  }

  // Opens a listener on each address; false when none could be opened.
  bool OpenAll(std::list<tcp::acceptor>& acceptors, const std::vector<ListenAddress>& addresses,
               Listener listener) {
    for (const ListenAddress& where : addresses) {
      acceptors.emplace_back(io);
      if (!Open(acceptors.back(), where, listener))
        acceptors.pop_back();
    }
    return !acceptors.empty();
  }

  bool Open(tcp::acceptor& acceptor, const ListenAddress& where, Listener listener) {
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(where.address, error);
    const tcp::endpoint endpoint(address, where.port);
    if (!error)
      acceptor.open(endpoint.protocol(), error);
    if (!error)
      acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
      acceptor.bind(endpoint, error);
    if (!error)
      acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      asio::error_code ignored;
      acceptor.close(ignored);
      report("cannot listen on " + where.address + ":" + std::to_string(where.port) + ": " +
             error.message());
      return false;
    }
    const uint16_t port = acceptor.local_endpoint(error).port();
    inform(std::string(listener == Listener::Nut ? "NUT clients" : "Prometheus (/metrics)") +
           " on " + where.address + ":" + std::to_string(port));
    Accept(acceptor, listener);
    return true;
  }

  void Accept(tcp::acceptor& acceptor, Listener listener) {
    acceptor.async_accept(
        [this, &acceptor, listener](const asio::error_code& error, tcp::socket socket) {
          if (error == asio::error::operation_aborted)
            return;
          if (error) {
            // Out of descriptors and the like: try again shortly, not in a busy loop.
            retryTimer.expires_after(kAcceptRetry);
            retryTimer.async_wait([this, &acceptor, listener](const asio::error_code& e) {
              if (!e)
                Accept(acceptor, listener);
            });
            return;
          }
          Guard("accept", [&] { Admit(std::move(socket), listener); });
          Accept(acceptor, listener);
        });
  }

  size_t& OpenCount(Listener listener) {
    return listener == Listener::Nut ? counters.openNut : counters.openMetrics;
  }

  ConnectionBudget& Budget(Listener listener) {
    return listener == Listener::Nut ? nutBudget : metricsBudget;
  }

  void SetUpBudgets() {
    struct stat root {};
    std::vector<std::string> unknown;
    if (stat(dataRoot.c_str(), &root) == 0)
      trustedUsers = TrustedUsers(root.st_gid, settings.ceilings.reservedUsers, unknown);
    else
      trustedUsers = TrustedUsers(0, settings.ceilings.reservedUsers, unknown);
    for (const std::string& name : unknown)
      report("[Bridge] ReservedUsers: no such user: " + name);
    nutBudget = ConnectionBudget(settings.Budget());
    metricsBudget = ConnectionBudget(settings.Budget());
  }

  // A client whose own end is on this machine is counted by the user that
  // owns it; a loopback client that cannot be looked up counts as nobody's
  // user, never as a trusted one.
  BudgetClient Classify(const tcp::socket& socket, const std::string& peer) {
    BudgetClient client;
    asio::error_code error;
    const tcp::endpoint remote = socket.remote_endpoint(error);
    const tcp::endpoint local = socket.local_endpoint(error);
    std::optional<uint32_t> uid;
    if (!error) {
      uid = LocalSocketOwner(SocketEnd{peer, remote.port()},
                             SocketEnd{AddressText(local.address()), local.port()});
    }
    if (uid || IsLoopback(peer)) {
      client.local = true;
      client.uid = uid.value_or(static_cast<uint32_t>(-1));
      client.reserved = uid && trustedUsers.count(*uid) > 0;
    } else {
      client.network = NetworkOf(peer);
      client.reserved = settings.ceilings.reservedClients.Allows(peer);
    }
    return client;
  }

  void Admit(tcp::socket socket, Listener listener) {
    const std::string peer = PeerAddress(socket);
    asio::error_code ignored;
    if (!settings.allowedClients.Allows(peer)) {
      ++counters.droppedNetwork;
      socket.close(ignored);
      return;
    }
    // One user or one network cannot hold every place, and the trusted
    // always find theirs.
    BudgetClient client = Classify(socket, peer);
    const Admission admission = Budget(listener).Admit(client);
    if (admission != Admission::Admitted) {
      ++(admission == Admission::Full ? counters.droppedLimit : counters.droppedAddressLimit);
      socket.close(ignored);
      return;
    }
    auto connection =
        std::make_shared<Connection>(io, std::move(socket), listener, peer, clock.Monotonic());
    connection->client = std::move(client);
    if (listener == Listener::Nut) {
      connection->session = std::make_unique<NutSession>(context, peer);
      ++counters.nutConnections;
    }
    ++OpenCount(listener);
    connections.insert(connection);
    if (listener == Listener::Metrics && tlsContext)
      FirstByte(connection);
    else
      Serve(connection);
  }

  // HTTP and HTTPS on one port: a TLS client speaks first with a handshake
  // record, a plain one with a request line.
  void FirstByte(const std::shared_ptr<Connection>& c) {
    c->waiting = true;
    c->socket.async_wait(tcp::socket::wait_read, [this, c](const asio::error_code& error) {
      c->waiting = false;
      if (c->closed)
        return;
      unsigned char first = 0;
      asio::error_code peek;
      const size_t size =
          error ? 0 : c->socket.receive(asio::buffer(&first, 1), tcp::socket::message_peek, peek);
      if (error || peek || size == 0)
        return Close(c);
      if (first == kTlsHandshakeRecord)
        Handshake(c);
      else
        Guard("client", [&] { Serve(c); });
    });
  }

  void Handshake(const std::shared_ptr<Connection>& c) {
    c->waiting = true;
    c->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c->socket, *tlsContext);
    c->tls->async_handshake(asio::ssl::stream_base::server,
                            [this, c](const asio::error_code& error) {
                              c->waiting = false;
                              c->startTls = false;
                              if (c->closed)
                                return;
                              if (error) {
                                ++counters.tlsFailures;
                                return Close(c);
                              }
                              ++counters.tlsSessions;
                              c->lastLine = clock.Monotonic();
                              Guard("client", [&] { Serve(c); });
                            });
  }

  // A TLS client is told the end (close_notify) before the socket closes, so
  // that it can tell a whole answer from a cut one.
  void Finish(const std::shared_ptr<Connection>& c) {
    // A read still under way (a stream's client) would meet the shutdown's
    // own read on the same TLS stream: that client is just closed.
    if (!c->tls || c->reading)
      return Close(c);
    c->waiting = true;
    c->holdTimer.expires_after(kTlsShutdownWait);
    c->holdTimer.async_wait([this, c](const asio::error_code& error) {
      if (!error)
        Close(c);
    });
    c->tls->async_shutdown([this, c](const asio::error_code&) { Close(c); });
  }

  // Answers what has arrived as far as the output limit allows, then sends,
  // and reads on only while the unsent output is under the limit: a client
  // that does not read its replies stops being read, and costs no more.
  void Serve(const std::shared_ptr<Connection>& c) {
    if (c->closed || c->waiting)
      return;
    if (!c->heldUntil && !c->closeAfterWrite && !c->startTls) {
      if (c->listener == Listener::Nut)
        NutLines(c);
      else if (!c->answered)
        HttpRequestIn(c);
    }
    if (c->closed)
      return;
    if (!c->sending.empty() && c->writing.empty())
      Write(c);
    if (c->startTls) {
      if (c->writing.empty() && c->sending.empty())
        Handshake(c);
      return;
    }
    if (c->closeAfterWrite) {
      if (c->writing.empty() && c->sending.empty())
        Finish(c);
      return;
    }
    const bool wantsMore = c->listener == Listener::Nut
                               ? c->received.find('\n') == std::string::npos
                               : !c->answered || static_cast<bool>(c->next);
    if (!c->reading && !c->heldUntil && wantsMore && c->Unsent() < kMaxUnsent)
      Read(c);
  }

  void Read(const std::shared_ptr<Connection>& c) {
    c->reading = true;
    auto done = [this, c](const asio::error_code& error, size_t size) {
                                c->reading = false;
                                if (c->closed)
                                  return;
                                if (error) {
                                  Close(c);
                                  return;
                                }
                                // A stream's client has nothing more to say.
                                if (c->listener == Listener::Nut || !c->answered)
                                  c->received.append(c->buffer.data(), size);
                                Guard("client", [&] { Serve(c); });
    };
    if (c->tls)
      c->tls->async_read_some(asio::buffer(c->buffer), std::move(done));
    else
      c->socket.async_read_some(asio::buffer(c->buffer), std::move(done));
  }

  void NutLines(const std::shared_ptr<Connection>& c) {
    size_t start = 0;
    for (size_t end;
         c->Unsent() < kMaxUnsent && (end = c->received.find('\n', start)) != std::string::npos;
         start = end + 1) {
      if (end - start > settings.maxLineLength)
        return TooLong(c);
      c->lastLine = clock.Monotonic();
      const std::string_view line(c->received.data() + start, end - start);
      NutSession::Reply reply = c->session->Handle(line);
      ++counters.nutCommands;
      if (reply.close) {
        c->sending += reply.text;
        c->closeAfterWrite = true;
        c->received.clear();
        return;
      }
      if (reply.startTls) {
        // What came after STARTTLS in the plain is not taken as if it had
        // come over TLS.
        c->sending += reply.text;
        c->startTls = true;
        c->received.clear();
        return;
      }
      if (reply.holdUntil && *reply.holdUntil > clock.Monotonic()) {
        Hold(c, *reply.holdUntil, std::move(reply.text));
        start = end + 1;
        break;
      }
      c->sending += reply.text;
    }
    c->received.erase(0, start);
    if (c->received.size() > settings.maxLineLength && c->received.find('\n') == std::string::npos)
      TooLong(c);
  }

  void Hold(const std::shared_ptr<Connection>& c, SteadyTime until, std::string text) {
    ++counters.heldLogins;
    c->heldUntil = until;
    c->held = std::move(text);
    c->holdTimer.expires_after(until - clock.Monotonic());
    c->holdTimer.async_wait([this, c](const asio::error_code& error) {
      if (!error)
        Release(c);
    });
  }

  // A held reply goes out once its time has come by the bridge's clock.
  void Release(const std::shared_ptr<Connection>& c) {
    if (c->closed || !c->heldUntil || clock.Monotonic() < *c->heldUntil)
      return;
    c->heldUntil.reset();
    c->sending += c->held;
    c->held.clear();
    Guard("client", [&] { Serve(c); });
  }

  void TooLong(const std::shared_ptr<Connection>& c) {
    ++counters.droppedLine;
    c->received.clear();
    if (c->listener == Listener::Nut)
      c->sending += "ERR TOO-LONG\n";
    c->closeAfterWrite = true;
  }

  void HttpRequestIn(const std::shared_ptr<Connection>& c) {
    const auto end = RequestHeadEnd(c->received);
    if (!end) {
      if (c->received.size() > kMaxRequestHead) {
        ++counters.droppedLine;
        Close(c);
      }
      return;
    }
    if (*end > kMaxRequestHead) {
      ++counters.droppedLine;
      Close(c);
      return;
    }
    auto request = ParseHttpRequest(std::string_view(c->received).substr(0, *end));
    std::optional<size_t> bodyLength;
    if (request)
      bodyLength = RequestBodyLength(*request);
    if (request && bodyLength) {
      if (c->received.size() < *end + *bodyLength)
        return;  // the body is still on its way
      request->body = c->received.substr(*end, *bodyLength);
      request->peer = c->peer;
      request->secure = c->tls != nullptr;
    }
    c->received.clear();
    c->answered = true;
    c->lastLine = clock.Monotonic();
    ++counters.metricsRequests;
    if (!request)
      return Respond(c, false, TextResponse(400, "bad request\n"));
    if (!bodyLength)
      return Respond(c, false, TextResponse(413, "the body has no length or is over 64 KiB\n"));
    HttpAnswer(c, std::move(*request));
  }

  // The one place where every HTTP request passes: its access is decided
  // first, at once or, when a password must be hashed, by the hash worker,
  // and only then does it reach a route.
  void HttpAnswer(const std::shared_ptr<Connection>& c, HttpRequest request) {
    AccessCheck check = access.Check(request);
    const bool headOnly = request.method == "HEAD";
    if (check.kind == AccessCheck::Kind::Refuse)
      return Respond(c, headOnly, std::move(check.refusal));
    if (check.kind == AccessCheck::Kind::Pass)
      return Respond(c, headOnly, router.Dispatch(request));
    auto digest = check.digest;
    auto verify = [password = std::move(check.password), hash = access.Hash()] {
      return PasswordMatches(password, hash);
    };
    auto done = [this, c, digest, request = std::move(request), headOnly](bool right) {
      if (c->closed)
        return;
      Guard("client", [&] {
        if (right)
          access.Remember(digest);
        Respond(c, headOnly, right ? router.Dispatch(request) : HttpAccess::Challenge());
        Serve(c);
      });
    };
    if (!hashes.Submit(c->client.Share(), std::move(verify), std::move(done), c->gone)) {
      HttpResponse busy = TextResponse(503, "too many logins to check at once, try again\n");
      busy.headers.emplace_back("Retry-After", "1");
      Respond(c, headOnly, std::move(busy));
    }
  }

  void Respond(const std::shared_ptr<Connection>& c, bool headOnly, HttpResponse response) {
    c->sending += SerializeHttpResponse(response, headOnly);
    if (response.next && !headOnly) {
      c->next = std::move(response.next);
      c->streamStart = clock.Monotonic();
    } else
      c->closeAfterWrite = true;
  }

  // Once a second: more of each stream; a client that does not take it in is dropped.
  void FeedStreams() {
    std::vector<std::shared_ptr<Connection>> streams;
    for (const auto& c : connections) {
      if (c->next)
        streams.push_back(c);
    }
    for (const auto& c : streams) {
      if (c->closed)
        continue;
      std::optional<std::string> more;
      Guard("stream", [&] { more = c->next(); });
      if (!more) {
        c->next = nullptr;
        c->closeAfterWrite = true;
      } else {
        c->sending += *more;
      }
      if (c->Unsent() > kMaxUnsent) {
        ++counters.droppedSlow;
        Close(c);
        continue;
      }
      Serve(c);
    }
  }

  void Write(const std::shared_ptr<Connection>& c) {
    c->writing.swap(c->sending);
    auto done = [this, c](const asio::error_code& error, size_t) {
                        if (c->closed)
                          return;
                        c->writing.clear();
                        if (error) {
                          Close(c);
                          return;
                        }
                        Guard("client", [&] { Serve(c); });
    };
    if (c->tls)
      asio::async_write(*c->tls, asio::buffer(c->writing), std::move(done));
    else
      asio::async_write(c->socket, asio::buffer(c->writing), std::move(done));
  }

  void Close(const std::shared_ptr<Connection>& c) {
    if (c->closed)
      return;
    c->closed = true;
    c->gone->store(true);
    asio::error_code ignored;
    c->holdTimer.cancel();
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    c->session.reset();
    c->next = nullptr;
    --OpenCount(c->listener);
    Budget(c->listener).Release(c->client);
    connections.erase(c);
  }

  void ReleaseHeld() {
    std::vector<std::shared_ptr<Connection>> held;
    for (const auto& c : connections) {
      if (c->heldUntil)
        held.push_back(c);
    }
    for (const auto& c : held)
      Release(c);
  }

  // A client silent for longer than the idle time-out goes. A stream is
  // written to, not read from: it ends once it has lasted its time, and the
  // browser opens it anew (and asks for the events it missed meanwhile).
  void DropIdle() {
    const SteadyTime now = clock.Monotonic();
    const auto timeout = settings.IdleTimeout();
    std::vector<std::shared_ptr<Connection>> idle;
    std::vector<std::shared_ptr<Connection>> old;
    for (const auto& c : connections) {
      if (c->next) {
        if (now - c->streamStart >= settings.ceilings.maxStreamAge)
          old.push_back(c);
      } else if (now - c->lastLine > timeout) {
        idle.push_back(c);
      }
    }
    for (const auto& c : idle) {
      ++counters.droppedIdle;
      Close(c);
    }
    for (const auto& c : old) {
      if (c->closed)
        continue;
      c->next = nullptr;
      c->closeAfterWrite = true;
      Serve(c);
    }
  }

  template <typename Work>
  void Guard(const char* where, Work work) {
    try {
      work();
    } catch (const std::exception& e) {
      report(std::string(where) + ": " + e.what());
    } catch (...) {
      report(std::string(where) + ": unknown error");
    }
  }

  void ScheduleTick(asio::steady_timer& timer, asio::steady_timer::time_point due,
                    const std::function<void()>& tick,
                    std::chrono::milliseconds interval = kTickInterval) {
    timer.expires_at(due);
    timer.async_wait([this, &timer, tick, interval](const asio::error_code& error) {
      if (error)
        return;
      tick();
      const auto now = asio::steady_timer::clock_type::now();
      auto next = timer.expiry() + interval;
      if (next <= now)
        next = now + interval;
      ScheduleTick(timer, next, tick, interval);
    });
  }
};

KORVALbridge::KORVALbridge(const Clock& clock, std::string dataRoot, std::string keyPath,
                           Reporter report, Reporter inform)
    : impl_(std::make_unique<Impl>(clock, std::move(dataRoot), std::move(keyPath),
                                   std::move(report), std::move(inform))) {}

KORVALbridge::~KORVALbridge() {
  // Sessions go before the context that they unregister from.
  for (const auto& c : std::vector<std::shared_ptr<Connection>>(impl_->connections.begin(),
                                                                impl_->connections.end())) {
    impl_->Close(c);
  }
}

bool KORVALbridge::FormCreate() {
  Impl& d = *impl_;
  d.settings = LoadBridgeSettings(d.dataRoot);
  ApplySystemSettings(d.settings,
                      LoadSystemSettings(d.systemSettingsPath, d.systemSettingsOwner));
  d.watches.maxAge = d.settings.maxAge;
  for (const std::string& problem : d.settings.problems)
    d.report(problem);
  d.SetUpBudgets();
  d.LoadMonitorPassword();
  d.LoadTls();
  const bool nut = d.OpenAll(d.nutAcceptors, d.settings.nut, Listener::Nut);
  bool metrics = false;
  if (d.settings.httpClosed.empty())
    metrics = d.OpenAll(d.metricsAcceptors, d.settings.metrics, Listener::Metrics);
  else
    d.report("the HTTP listener stays closed: " + d.settings.httpClosed);
  return nut || metrics;
}

void KORVALbridge::UseSystemSettings(std::string path, std::optional<unsigned> trustedOwner) {
  impl_->systemSettingsPath = std::move(path);
  impl_->systemSettingsOwner = trustedOwner;
}

void KORVALbridge::Timer1Timer() {
  impl_->Guard("Timer1Timer", [this] {
    impl_->DropIdle();
    impl_->ReleaseHeld();
    impl_->FeedStreams();
  });
}

void KORVALbridge::ServeWeb(WebSetup setup) {
  impl_->ServeWeb(std::move(setup));
}

void KORVALbridge::StreamTimer() {
  impl_->Guard("StreamTimer", [this] { impl_->StreamTick(); });
}

size_t KORVALbridge::OpenStreams() const {
  return impl_->web->Streams();
}

void KORVALbridge::Run() {
  Impl& d = *impl_;
  asio::signal_set signals(d.io, SIGINT, SIGTERM);
  signals.async_wait([&d](const asio::error_code& error, int) {
    if (!error)
      d.io.stop();
  });
  asio::steady_timer timer(d.io);
  d.ScheduleTick(timer, asio::steady_timer::clock_type::now() + kTickInterval,
                 [this] { Timer1Timer(); });
  asio::steady_timer streamTimer(d.io);
  d.ScheduleTick(streamTimer, asio::steady_timer::clock_type::now() + kStreamInterval,
                 [this] { StreamTimer(); }, kStreamInterval);
  d.io.restart();
  d.io.run();
}

void KORVALbridge::RunFor(std::chrono::milliseconds duration) {
  impl_->io.restart();
  impl_->io.run_for(duration);
}

namespace {

std::vector<uint16_t> PortsOf(const std::list<asio::ip::tcp::acceptor>& acceptors) {
  std::vector<uint16_t> ports;
  for (const auto& acceptor : acceptors) {
    asio::error_code error;
    const auto endpoint = acceptor.local_endpoint(error);
    ports.push_back(error ? 0 : endpoint.port());
  }
  return ports;
}

}  // namespace

std::vector<uint16_t> KORVALbridge::NutPorts() const {
  return PortsOf(impl_->nutAcceptors);
}

std::vector<uint16_t> KORVALbridge::MetricsPorts() const {
  return PortsOf(impl_->metricsAcceptors);
}

uint16_t KORVALbridge::NutPort() const {
  const auto ports = NutPorts();
  return ports.empty() ? 0 : ports.front();
}

uint16_t KORVALbridge::MetricsPort() const {
  const auto ports = MetricsPorts();
  return ports.empty() ? 0 : ports.front();
}

const BridgeCounters& KORVALbridge::Counters() const {
  return impl_->counters;
}

size_t KORVALbridge::QueuedBytes() const {
  size_t total = 0;
  for (const auto& c : impl_->connections)
    total += c->Unsent() + c->held.size();
  return total;
}

HttpRouter& KORVALbridge::Routes() {
  return impl_->router;
}

const BridgeSettings& KORVALbridge::Settings() const {
  return impl_->settings;
}

ResolvedDataRoot BridgeDataRoot(const std::string& programFolder) {
  return ResolveDataRoot(DataRootUser::Bridge, {.programFolder = programFolder,
                                                .sharedDataFolder = platform::SharedDataFolder()});
}

}  // namespace korval::bridge
