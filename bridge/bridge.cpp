#include "bridge/bridge.h"

#include <array>
#include <asio.hpp>
#include <csignal>
#include <set>
#include <vector>

#include "bridge/devices.h"
#include "bridge/nut_session.h"
#include "common/files.h"
#include "common/platform/platform.h"
#include "common/secret.h"
#include "common/userpath.h"

namespace korval::bridge {
namespace {

using asio::ip::tcp;
constexpr std::chrono::milliseconds kTickInterval{1000};
constexpr std::chrono::seconds kRefreshInterval{1};
constexpr std::chrono::milliseconds kAcceptRetry{100};

enum class Listener { Nut, Metrics };

std::string PeerAddress(const tcp::socket& socket) {
  asio::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error)
    return "";
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

}  // namespace

struct Connection {
  Connection(tcp::socket s, Listener l, SteadyTime now) : socket(std::move(s)), listener(l) {
    lastLine = now;
  }
  tcp::socket socket;
  Listener listener;
  std::array<char, 4096> buffer{};
  std::string received;
  std::string sending;
  bool closeAfterWrite = false;
  bool closed = false;
  SteadyTime lastLine;
  std::unique_ptr<NutSession> session;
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
  }

  const Clock& clock;
  const std::string dataRoot;
  const std::string keyPath;
  Reporter report;
  Reporter inform;
  BridgeSettings settings;
  BridgeCounters counters;
  NutContext context;

  asio::io_context io;
  tcp::acceptor nutAcceptor{io};
  tcp::acceptor metricsAcceptor{io};
  asio::steady_timer retryTimer{io};
  std::set<std::shared_ptr<Connection>> connections;

  DeviceView view;
  bool haveView = false;
  SteadyTime lastRefresh{};

  const DeviceView& Devices() {
    const SteadyTime now = clock.Monotonic();
    if (!haveView || now - lastRefresh >= kRefreshInterval) {
      view = ReadDevices(dataRoot, std::chrono::system_clock::now());
      haveView = true;
      lastRefresh = now;
      ++counters.refreshes;
    }
    return view;
  }

  void LoadMonitorPassword() {
    const std::string stored = settings.monitorPassword;
    if (stored.empty())
      return;
    const SecretResult plain = RevealSecret(stored, keyPath);
    if (!plain.value) {
      report("the monitor password cannot be read, nobody can log in: " + plain.error);
      return;
    }
    context.monitorUser = settings.monitorUser;
    context.monitorPassword = *plain.value;
    if (!IsProtected(stored)) {
      const std::string error =
          StoreMonitorLogin(dataRoot, settings.monitorUser, *plain.value, keyPath);
      if (error.empty())
        inform("the monitor password is now stored protected");
      else
        report("the monitor password could not be protected: " + error);
    }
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

  void Admit(tcp::socket socket, Listener listener) {
    const std::string peer = PeerAddress(socket);
    asio::error_code ignored;
    if (!settings.allowedClients.Allows(peer)) {
      ++counters.droppedNetwork;
      socket.close(ignored);
      return;
    }
    if (OpenCount(listener) >= settings.maxConnections) {
      ++counters.droppedLimit;
      socket.close(ignored);
      return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), listener, clock.Monotonic());
    if (listener == Listener::Nut) {
      connection->session = std::make_unique<NutSession>(context, peer);
      ++counters.nutConnections;
    }
    ++OpenCount(listener);
    connections.insert(connection);
    Read(connection);
  }

  void Read(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(asio::buffer(c->buffer),
                              [this, c](const asio::error_code& error, size_t size) {
                                if (c->closed)
                                  return;
                                if (error) {
                                  Close(c);
                                  return;
                                }
                                c->received.append(c->buffer.data(), size);
                                Guard("client", [&] { Received(c); });
                              });
  }

  void Received(const std::shared_ptr<Connection>& c) {
    if (c->listener == Listener::Nut)
      NutLines(c);
    else
      HttpRequest(c);
    if (c->closed)
      return;
    if (!c->sending.empty())
      Write(c);
    else
      Read(c);
  }

  void NutLines(const std::shared_ptr<Connection>& c) {
    size_t start = 0;
    for (size_t end; (end = c->received.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end - start > settings.maxLineLength)
        return TooLong(c);
      c->lastLine = clock.Monotonic();
      const std::string_view line(c->received.data() + start, end - start);
      NutSession::Reply reply = c->session->Handle(line);
      ++counters.nutCommands;
      c->sending += reply.text;
      if (reply.close) {
        c->closeAfterWrite = true;
        c->received.clear();
        return;
      }
    }
    c->received.erase(0, start);
    if (c->received.size() > settings.maxLineLength)
      TooLong(c);
  }

  void TooLong(const std::shared_ptr<Connection>& c) {
    ++counters.droppedLine;
    c->received.clear();
    if (c->listener == Listener::Nut)
      c->sending += "ERR TOO-LONG\n";
    c->closeAfterWrite = true;
  }

  void HttpRequest(const std::shared_ptr<Connection>& c) {
    const auto end = RequestHeadEnd(c->received);
    if (!end) {
      if (c->received.size() > kMaxRequestHead) {
        ++counters.droppedLine;
        Close(c);
      }
      return;
    }
    c->lastLine = clock.Monotonic();
    ++counters.metricsRequests;
    c->sending = HttpResponse(std::string_view(c->received).substr(0, *end),
                              [this] { return MetricsText(Devices(), counters); });
    c->received.clear();
    c->closeAfterWrite = true;
  }

  void Write(const std::shared_ptr<Connection>& c) {
    asio::async_write(c->socket, asio::buffer(c->sending),
                      [this, c](const asio::error_code& error, size_t) {
                        if (c->closed)
                          return;
                        c->sending.clear();
                        if (error || c->closeAfterWrite) {
                          Close(c);
                          return;
                        }
                        Read(c);
                      });
  }

  void Close(const std::shared_ptr<Connection>& c) {
    if (c->closed)
      return;
    c->closed = true;
    asio::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    c->session.reset();
    --OpenCount(c->listener);
    connections.erase(c);
  }

  void DropIdle() {
    const SteadyTime now = clock.Monotonic();
    std::vector<std::shared_ptr<Connection>> idle;
    for (const auto& c : connections) {
      if (now - c->lastLine > settings.idleTimeout)
        idle.push_back(c);
    }
    for (const auto& c : idle) {
      ++counters.droppedIdle;
      Close(c);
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
                    const std::function<void()>& tick) {
    timer.expires_at(due);
    timer.async_wait([this, &timer, tick](const asio::error_code& error) {
      if (error)
        return;
      tick();
      const auto now = asio::steady_timer::clock_type::now();
      auto next = timer.expiry() + kTickInterval;
      if (next <= now)
        next = now + kTickInterval;
      ScheduleTick(timer, next, tick);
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
  for (const std::string& problem : d.settings.problems)
    d.report(problem);
  d.LoadMonitorPassword();
  const bool nut = d.Open(d.nutAcceptor, d.settings.nut, Listener::Nut);
  const bool metrics = d.Open(d.metricsAcceptor, d.settings.metrics, Listener::Metrics);
  return nut || metrics;
}

void KORVALbridge::Timer1Timer() {
  impl_->Guard("Timer1Timer", [this] { impl_->DropIdle(); });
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
  d.io.restart();
  d.io.run();
}

void KORVALbridge::RunFor(std::chrono::milliseconds duration) {
  impl_->io.restart();
  impl_->io.run_for(duration);
}

uint16_t KORVALbridge::NutPort() const {
  asio::error_code error;
  const auto endpoint = impl_->nutAcceptor.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

uint16_t KORVALbridge::MetricsPort() const {
  asio::error_code error;
  const auto endpoint = impl_->metricsAcceptor.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

const BridgeCounters& KORVALbridge::Counters() const {
  return impl_->counters;
}

const BridgeSettings& KORVALbridge::Settings() const {
  return impl_->settings;
}

std::string BridgeDataRoot(const std::string& programFolder) {
  const auto userPath = ReadUserPath(programFolder);
  std::string root =
      userPath && !userPath->dataRoot.empty() ? userPath->dataRoot : platform::SharedDataFolder();
  if (root.back() != '/')
    root += '/';
  files::AddDataRoot(root);
  return root;
}

}  // namespace korval::bridge
