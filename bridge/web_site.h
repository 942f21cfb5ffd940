// The web side of the bridge's HTTP listener: the page at "/", the JSON API
// under "/api/v1/" and the live stream "/api/v1/stream" (Server-Sent Events),
// as routes of the bridge's table (bridge/http.h). It answers from the
// bridge's one reading of the groups (at most once a second for replies; four
// times a second while a page listens on the stream) and keeps the last
// status body, so that many pages cost one reading. Read-only: nothing here
// writes a file or posts a command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/devices.h"
#include "bridge/http.h"
#include "bridge/web_api.h"
#include "bridge/web_events.h"
#include "bridge/web_http.h"
#include "common/base/clock.h"

namespace korval::bridge {

struct WebSetup {
  std::string dataRoot;   // ending with "/"
  std::string separator;  // list separator of "UserPath.dat"
  WebTexts texts;
  WebFiles files;
};

// The page's files from programFolder + "web/" and its texts in the language
// that [Main] "DefLang" (and "Language") of the data root choose, as every
// program of the suite chooses it; the data root and the list separator as
// the bridge found them in "UserPath.dat".
WebSetup LoadWebSetup(const std::string& programFolder, const std::string& dataRoot,
                      const std::string& listSeparator, uint16_t systemLanguageId);

// A page sends a heartbeat at least this often, so that it knows its stream lives.
inline constexpr std::chrono::seconds kHeartbeatInterval{15};

class WebSite {
 public:
  explicit WebSite(WebSetup setup);

  // Adds the page's files and the API to the routes; devices() gives the
  // bridge's current reading and version() a number that changes with every
  // new reading (it keys the kept status body); now() is local time.
  void AddRoutes(HttpRouter& router, std::function<const DeviceView&()> devices,
                 std::function<uint64_t()> version, std::function<DateTime()> now);

  // After a new reading, for the open streams: one "device" message per
  // device whose state or values changed, or one "status" message with
  // everything when groups or devices came or went; one "journal" message per
  // event recorded since; and every 15 s (by steady) a "heartbeat".
  void StreamTick(const DeviceView& view, DateTime now, SteadyTime steady);
  size_t Streams() const;

 private:
  // One request to the API with the reading it is answered from.
  struct ApiCall {
    const HttpRequest& request;
    const DeviceView& view;
    uint64_t viewVersion;
    DateTime now;  // local time
  };
  struct ApiRoute {
    std::string_view path;
    bool prefix;  // every path below it that no other row has
    HttpResponse (WebSite::*answer)(const ApiCall&);
  };
  static const ApiRoute kApiRoutes[];

  HttpResponse Status(const ApiCall& call);
  HttpResponse Health(const ApiCall& call);
  HttpResponse Texts(const ApiCall& call);
  HttpResponse Events(const ApiCall& call);
  HttpResponse History(const ApiCall& call);
  HttpResponse Stream(const ApiCall& call);
  HttpResponse NoSuchEndpoint(const ApiCall& call);
  HttpResponse OpenStream(const DeviceView& view, DateTime now);
  std::string StatusMessage(const DeviceView& view, DateTime now);
  void Remember(const DeviceView& view, DateTime now);

  WebSetup setup_;
  uint64_t statusVersion_ = 0;
  bool haveStatus_ = false;
  ApiReply status_;
  // What the streams were told last: the shape of the groups and, per device
  // (group, number), its JSON without the age.
  std::string shape_;
  std::map<std::pair<uint16_t, size_t>, std::string> told_;
  std::optional<EventFollower> events_;
  std::optional<SteadyTime> lastHeartbeat_;
  // What waits for each open stream; a stream's connection holds its box.
  std::vector<std::weak_ptr<std::string>> outboxes_;
};

}  // namespace korval::bridge
