// The Prometheus side: the text exposition format (version 0.0.4) of every
// device and of the bridge's own counters, and the small HTTP/1.1 exchange
// that serves it on GET /metrics (bridge/http.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/devices.h"
#include "common/base/clock.h"

namespace korval::bridge {

// The bridge's own figures.
struct BridgeCounters {
  uint64_t nutConnections = 0;  // accepted and served
  uint64_t nutCommands = 0;
  uint64_t metricsRequests = 0;
  uint64_t refreshes = 0;  // reads of the groups
  // Clients dropped, per reason.
  uint64_t droppedNetwork = 0;       // not from an allowed network
  uint64_t droppedLimit = 0;         // too many connections at once
  uint64_t droppedLine = 0;          // a line (or request head) over the limit
  uint64_t droppedIdle = 0;          // silent for longer than the idle time-out
  uint64_t droppedAddressLimit = 0;  // too many connections from one address
  uint64_t droppedSlow = 0;          // a stream's client let its output pile up
  uint64_t heldLogins = 0;           // LOGIN answers held back after failures
  uint64_t tlsSessions = 0;          // TLS handshakes done (HTTPS and STARTTLS)
  uint64_t tlsFailures = 0;          // TLS handshakes that failed
  size_t openNut = 0;                // open now
  size_t openMetrics = 0;
};

// The whole /metrics text; site, when set, labels every series.
std::string MetricsText(const DeviceView& view, const BridgeCounters& counters,
                        const std::string& site = "");

inline constexpr const char* kBridgeVersion = KORVAL_BRIDGE_VERSION;

// A label value as the format wants it: '\' and '"' escaped, and bytes that
// are not UTF-8 and control characters (C0, DEL, C1) replaced by U+FFFD, so
// that the scrape still parses and no terminal control reaches a dashboard.
std::string LabelValue(std::string_view text);

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace korval::bridge
