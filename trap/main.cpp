// KORVALtrap: takes the SNMP traps of the UPS cards and asks the kernels for
// an out-of-turn poll of the device that sent one. One thread, one Asio loop:
// the socket's receive and a 250 ms timer never overlap.
#include <clocale>

#include <asio.hpp>

#include "common/base/clock.h"
#include "common/formats/system_settings.h"
#include "common/formats/userpath.h"
#include "common/platform/platform.h"
#include "common/platform/program_names.h"
#include "common/platform/report.h"
#include "trap/listen_socket.h"
#include "trap/receiver.h"
#include "trap/snmp_trap.h"

namespace {

using namespace korval;
using asio::ip::udp;

// Receive and Arm each start themselves again only after their work is done, so there is one
// receive and one wait outstanding, and buffer_ and sender_ belong to a single datagram until
// Handle returns.
class Loop {
 public:
  Loop(trap::KORVALtrap& receiver, int fd, bool v6) : receiver_(receiver) {
    // From here on the socket owns the descriptor and closes it when the loop is destroyed. The
    // protocol must match the descriptor's real family.
    socket_.assign(v6 ? udp::v6() : udp::v4(), fd);
  }

  void Run() {
    Receive();
    Arm();
    asio::signal_set signals(io_, SIGTERM, SIGINT);
    // Stopping the context makes run() return, and with it Run(); main then ends with 0.
    signals.async_wait([this](const asio::error_code&, int) { io_.stop(); });
    io_.run();
  }

 private:
  void Receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](const asio::error_code& error,
                                                                        size_t size) {
      // Only a cancelled receive ends the chain. After any other error the next receive is
      // started, so one failure does not leave the program deaf.
      if (error == asio::error::operation_aborted)
        return;
      if (!error)
        Handle(size);
      Receive();
    });
  }

  void Handle(size_t size) {
    asio::ip::address address = sender_.address();
    // A dual-stack IPv6 socket shows an IPv4 sender as a mapped address. It is turned back into
    // IPv4, because the receiver looks senders up by their dotted text.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const std::string sender = address.is_v4() ? address.to_v4().to_string() : std::string();
    // An exception that left the handler would come out of io_.run() and end the program over one
    // datagram.
    try {
      const auto answer = receiver_.DatagramReceived(std::span(buffer_.data(), size), sender,
                                                     sender_.port());
      if (answer) {
        // A failed send is dropped: the poll has been asked for by then, and the loop must go on.
        asio::error_code ignored;
        socket_.send_to(asio::buffer(*answer), sender_, 0, ignored);
      }
    } catch (const std::exception& e) {
      platform::ReportError(std::string("DatagramReceived: ") + e.what());
    }
  }

  void Arm() {
    timer_.expires_after(trap::kTimerInterval);
    timer_.async_wait([this](const asio::error_code& error) {
      if (error)
        return;
      try {
        receiver_.TimerTick();
      } catch (const std::exception& e) {
        platform::ReportError(std::string("TimerTick: ") + e.what());
      }
      Arm();
    });
  }

  trap::KORVALtrap& receiver_;
  // The hint switches off Asio's locking, so the context and its objects may be used from one
  // thread only. It is declared before the socket and the timer, which are built on it and must be
  // destroyed first.
  asio::io_context io_{ASIO_CONCURRENCY_HINT_UNSAFE};
  udp::socket socket_{io_};
  asio::steady_timer timer_{io_};
  std::array<uint8_t, trap::kMaxTrapSize> buffer_{};
  udp::endpoint sender_;
};

}  // namespace

int main() {
  std::setlocale(LC_ALL, "");
  platform::OpenReport(kTrapProgram);
  const SystemSettings system = LoadSystemSettings();
  // Neither a refused settings file nor a bad value stops the start; only a missing data root or
  // socket does.
  if (!system.refusal.empty())
    platform::ReportError(system.refusal);
  const trap::TrapSettingsResult settings = trap::ReadTrapSettings(system.ini);
  for (const std::string& problem : settings.problems)
    platform::ReportError(problem);
  // Run by systemd beside the bridge, it finds the data root as the bridge does.
  const ResolvedDataRoot root =
      ResolveDataRoot(DataRootUser::Bridge, {.programFolder = platform::ProgramFolder(),
                                             .sharedDataFolder = platform::SharedDataFolder()});
  if (root.dataRoot.empty()) {
    platform::ReportError(root.error);
    return 1;
  }
  const trap::ListenSocket listen = trap::TakeListenSocket(settings.settings.port);
  if (listen.fd < 0) {
    platform::ReportError(listen.error);
    return 1;
  }
  // The socket from systemd may be IPv4 or IPv6, so its family is asked for and not assumed.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(listen.fd, reinterpret_cast<sockaddr*>(&local), &length);
  SystemClock clock;
  // Keeps a reference to the clock, and the loop keeps one to the receiver, so the order of these
  // locals matters.
  trap::KORVALtrap receiver(clock, root.dataRoot, settings.settings,
                            [](std::string_view message) { platform::ReportError(message); });
  receiver.FormCreate();
  Loop loop(receiver, listen.fd, local.ss_family == AF_INET6);
  loop.Run();
  return 0;
}
