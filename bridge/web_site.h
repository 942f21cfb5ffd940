// The web side of the bridge's HTTP listener: the page at "/", the JSON API
// under "/api/v1/" and the live stream "/api/v1/stream" (Server-Sent Events).
// It answers from the bridge's one reading of the groups (at most once a
// second for replies; the stream looks four times a second while a page
// listens) and keeps the last status body, so that many pages cost one
// reading. Read-only: nothing here writes a file or posts a command.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "bridge/devices.h"
#include "bridge/web_api.h"
#include "bridge/web_events.h"
#include "bridge/web_http.h"
#include "common/clock.h"

namespace korval::bridge {

struct WebSetup {
  std::string dataRoot;   // ending with "/"
  std::string separator;  // list separator of "UserPath.dat"
  WebTexts texts;
  WebFiles files;
};

// The page's files from programFolder + "web/", its texts in the language
// that [Main] "DefLang" (and "Language") of the data root choose, as every
// program of the suite chooses it, and the list separator of "UserPath.dat".
WebSetup LoadWebSetup(const std::string& programFolder, const std::string& dataRoot,
                      uint16_t systemLanguageId);

class WebSite {
 public:
  explicit WebSite(WebSetup setup);

  enum class Kind {
    Reply,   // bytes is the whole response; close after it
    Stream,  // bytes is the head and the first messages; the connection stays
  };
  struct Answer {
    Kind kind = Kind::Reply;
    std::string bytes;
  };
  // Whether the web side serves this path (the page, its files, the API).
  bool Serves(std::string_view path) const;
  // The answer to a request that Serves. view is the bridge's current reading;
  // viewVersion changes with every new reading (it keys the kept status body).
  Answer Respond(const WebRequest& request, const DeviceView& view, uint64_t viewVersion,
                 DateTime now);

  // For the open streams, after a new reading: one "device" message per
  // device whose state or values changed, or one "status" message with
  // everything when groups or devices came or went; empty when nothing changed.
  std::string StreamChanges(const DeviceView& view, DateTime now);
  // One "journal" message per event recorded since the last call.
  std::string StreamEvents();
  // The message that tells a page every 15 s that the stream still lives.
  static std::string Heartbeat(DateTime now);

 private:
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
  bool streaming_ = false;
  std::optional<EventFollower> events_;
};

}  // namespace korval::bridge
