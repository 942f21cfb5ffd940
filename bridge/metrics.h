// The Prometheus side: the text exposition format (version 0.0.4) of every
// device and of the bridge's own counters, and the small HTTP/1.1 exchange
// that serves it on GET /metrics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/devices.h"
#include "common/clock.h"

namespace korval::bridge {

// The bridge's own figures.
struct BridgeCounters {
  uint64_t nutConnections = 0;  // accepted and served
  uint64_t nutCommands = 0;
  uint64_t metricsRequests = 0;
  uint64_t refreshes = 0;  // reads of the groups
  // Clients dropped, per reason.
  uint64_t droppedNetwork = 0;  // not from an allowed network
  uint64_t droppedLimit = 0;    // too many connections at once
  uint64_t droppedLine = 0;     // a line (or request head) over the limit
  uint64_t droppedIdle = 0;     // silent for longer than the idle time-out
  uint64_t droppedUnsent = 0;   // a stream client that let too much wait unsent
  size_t openNut = 0;           // open now
  size_t openMetrics = 0;
};

// The whole /metrics text.
std::string MetricsText(const DeviceView& view, const BridgeCounters& counters);

// A label value as the format wants it: '\', '"' and line feed escaped, and
// bytes that are not UTF-8 replaced by U+FFFD so that the scrape still parses.
std::string LabelValue(std::string_view text);

inline constexpr size_t kMaxRequestHead = 8192;

// Where a request head ends (after the empty line), or nullopt while it is incomplete.
std::optional<size_t> RequestHeadEnd(std::string_view received);

// The whole response to one request head; metrics() is called only for GET or
// HEAD of /metrics.
template <typename MakeMetrics>
std::string HttpResponse(std::string_view head, MakeMetrics metrics);

// Building blocks of HttpResponse, apart for the tests.
enum class HttpTarget { Metrics, Index, NotFound, BadMethod, BadRequest };
HttpTarget ClassifyRequest(std::string_view head, bool& headOnly);
std::string HttpReply(HttpTarget target, bool headOnly, const std::string& body);

template <typename MakeMetrics>
std::string HttpResponse(std::string_view head, MakeMetrics metrics) {
  bool headOnly = false;
  const HttpTarget target = ClassifyRequest(head, headOnly);
  return HttpReply(target, headOnly, target == HttpTarget::Metrics ? metrics() : std::string());
}

}  // namespace korval::bridge
