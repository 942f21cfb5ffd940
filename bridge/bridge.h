// KORVALbridge, the bridge's main object: one thread, one Asio io_context,
// two TCP listeners. The NUT listener gives every client a NutSession; the
// HTTP listener answers GET /metrics and the other routes of its HttpRouter.
// A client that does not take in its replies is read no further once 64 KiB
// wait for it, so no client costs more than that. Both read the groups' files at most
// once a second, and only when a client asks. A tick every second drops the
// clients that stayed silent too long. The clock, the data root and the key
// file come from outside so that tests drive it on loopback with a
// ManualClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/http.h"
#include "bridge/metrics.h"
#include "bridge/settings.h"
#include "bridge/web_site.h"
#include "common/base/clock.h"
#include "common/formats/userpath.h"

namespace korval::bridge {

class KORVALbridge {
 public:
  using Reporter = std::function<void(std::string_view)>;

  // dataRoot ends with "/"; keyPath is the key file of the protected password.
  // report gets the faults, inform what an administrator may want to know.
  KORVALbridge(const Clock& clock, std::string dataRoot, std::string keyPath, Reporter report,
               Reporter inform = {});
  ~KORVALbridge();
  KORVALbridge(const KORVALbridge&) = delete;
  KORVALbridge& operator=(const KORVALbridge&) = delete;

  // The root-owned system settings file with the certificate, its key and
  // the HTTP login (default "/etc/KORVALdesk/KORVALdesk.conf"); trustedOwner
  // may own it besides root (tests). Before FormCreate.
  void UseSystemSettings(std::string path, std::optional<unsigned> trustedOwner = std::nullopt);

  // Loads [Bridge] and opens the listeners. A monitor password still stored
  // plain is written back in its protected form. False when no listener could
  // be opened.
  bool FormCreate();
  // Once a second: clients silent for longer than the idle time-out are dropped.
  void Timer1Timer();
  // Four times a second while a page listens on /api/v1/stream: the changes,
  // the new events and the heartbeats (Run schedules it; tests call it).
  void StreamTimer();

  // The web page's texts, files and list separator; without it the API
  // answers with the built-in English texts and "/" has no page.
  void ServeWeb(WebSetup setup);

  // Runs the loop with Timer1Timer every second until SIGINT or SIGTERM.
  void Run();
  // Runs the handlers that become ready within this time, then returns (tests).
  void RunFor(std::chrono::milliseconds duration);

  // The ports bound, one for each listen address that is open, in the order
  // of the settings; NutPort and MetricsPort give the first (0: none open).
  std::vector<uint16_t> NutPorts() const;
  std::vector<uint16_t> MetricsPorts() const;
  uint16_t NutPort() const;
  uint16_t MetricsPort() const;
  const BridgeCounters& Counters() const;
  // Output taken from the clients' commands and not yet sent, all clients together.
  size_t QueuedBytes() const;
  // Pages listening on /api/v1/stream now.
  size_t OpenStreams() const;
  // The HTTP routes of the metrics listener (bridge/http.h).
  HttpRouter& Routes();
  const BridgeSettings& Settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The data root of the bridge: line 1 of "UserPath.dat" in the program
// folder, else the suite's shared data folder; always ending with "/". The
// list separator is the file's, else ",".
ResolvedDataRoot BridgeDataRoot(const std::string& programFolder);

}  // namespace korval::bridge
