// /api/v1/events: the structured event journal of the data root, newest
// first, filtered by time, group and device, each event with its own time;
// and the events recorded since a page began to listen, for the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/http.h"
#include "bridge/web_api.h"

namespace korval::bridge {

inline constexpr size_t kDefaultEventLimit = 100;
inline constexpr size_t kMaxEventLimit = 1000;

struct EventQuery {
  std::optional<int64_t> since;  // seconds since 1970
  std::optional<uint16_t> group;
  std::optional<int> device;           // 1-based device number
  std::optional<std::string> address;  // or the device's address
  size_t limit = kDefaultEventLimit;
};

// since=, group=, device= (a number or a dotted address), limit= (1 to 1000);
// nullopt with error in words when a value does not read.
std::optional<EventQuery> ParseEventQuery(const HttpRequest& request, std::string& error);

ApiReply EventsReply(const std::string& dataRoot, const EventQuery& query);

// Follows the journal from its end at construction: each call gives the
// records appended since the last, each as one line of JSON.
class EventFollower {
 public:
  explicit EventFollower(std::string dataRoot);
  ~EventFollower();
  EventFollower(EventFollower&&) noexcept;
  EventFollower& operator=(EventFollower&&) noexcept;
  std::vector<std::string> NewEvents();

 private:
  struct Position;
  std::string dataRoot_;
  std::unique_ptr<Position> at_;
};

}  // namespace korval::bridge
