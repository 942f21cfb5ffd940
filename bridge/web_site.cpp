/*
 * Loads what the page needs, puts its files and API on the router and feeds the open event
 * streams. A request reaches its handler through kApiRoutes with the current view, its version and
 * the time in an ApiCall. For streams, OpenStream gives a page a full status and an outbox;
 * StreamTick compares the view with what was last told, adds new journal records and a heartbeat,
 * and puts the same text in the outboxes, which the responses empty through next.
 */
#include "bridge/web_site.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cmath>

#include "common/formats/data_root.h"
#include "common/platform/files.h"
#include "common/formats/ini_file.h"

namespace korval::bridge {
namespace {

// Must stay equal to the prefix of the history row in kApiRoutes: History cuts this many
// characters off the path.
constexpr std::string_view kHistory = "/api/v1/history/";

std::string Message(std::string_view event, std::string_view data) {
  std::string out = "event: ";
  out += event;
  out += "\ndata: ";
  // A data line never holds a line end: the JSON here is written on one line.
  out += data;
  // API bodies end with a line feed of their own; without it, exactly one blank line closes the
  // message.
  if (!out.empty() && out.back() == '\n')
    out.pop_back();
  out += "\n\n";
  return out;
}

HttpResponse Error(const HttpRequest& request, int status, std::string_view message) {
  return ApiResponse(request, ErrorReply(status, message));
}

bool DataRootReadable(const std::string& dataRoot) {
  struct stat info{};
  return ::stat(dataRoot.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(dataRoot.c_str(), R_OK | X_OK) == 0;
}

// The marks between the numbers keep different layouts apart: without the slash, group 50 device
// 11 and group 501 device 1 would both read 5011.
std::string Shape(const DeviceView& view) {
  std::string shape;
  for (const GroupInfo& g : view.groupInfo) {
    shape += std::to_string(g.port) + (g.listReadable ? "l" : "-") +
             std::to_string(static_cast<int>(g.display)) + ";";
  }
  for (const UpsDevice& d : view.devices)
    shape += std::to_string(d.group) + "/" + std::to_string(d.number) + "=" + d.address + ";";
  return shape;
}

}  // namespace

WebSetup LoadWebSetup(const std::string& programFolder, const std::string& dataRoot,
                      const std::string& listSeparator, uint16_t systemLanguageId) {
  WebSetup setup;
  setup.dataRoot = dataRoot;
  setup.separator = listSeparator;
  IniFile settings;
  std::string name = "English";
  if (settings.Load(files::Resolve(dataRoot, kManagerSettingsFileName))) {
    name = ChooseLanguageName(settings.GetString("Main", "DefLang"),
                              settings.GetInt("Main", "Language", 0), systemLanguageId,
                              kKernelLanguages);
  }
  setup.texts = WebTexts(
      LoadChosenLanguage(programFolder, dataRoot, systemLanguageId, kKernelLanguages), name);
  setup.files = WebFiles::Load(programFolder + "web/");
  return setup;
}

WebSite::WebSite(WebSetup setup) : setup_(std::move(setup)) {}

// The page's API, one row per route: the paths that /api/v1/ answers, a
// prefix row for the history of each device and, last, the 404 of every
// other path below /api/v1/ (exact paths win over prefixes, the longest
// prefix over shorter ones: bridge/http.h).
const WebSite::ApiRoute WebSite::kApiRoutes[] = {
    {"/api/v1/status", false, &WebSite::Status},
    {"/api/v1/health", false, &WebSite::Health},
    {"/api/v1/texts", false, &WebSite::Texts},
    {"/api/v1/events", false, &WebSite::Events},
    {"/api/v1/history/", true, &WebSite::History},
    {"/api/v1/stream", false, &WebSite::Stream},
    {"/api/v1/", true, &WebSite::NoSuchEndpoint},
};

// The handlers hold this, so the site must stay alive and in place for as long as the router can
// call them.
void WebSite::AddRoutes(HttpRouter& router, std::function<const DeviceView&()> devices,
                        std::function<uint64_t()> version, std::function<DateTime()> now) {
  for (const WebFile& file : setup_.files.all()) {
    const std::string path = file.path;
    router.Get(path, [this, path](const HttpRequest& request) {
      const WebFile* f = setup_.files.Find(path);
      return f != nullptr ? FileResponse(request, *f) : TextResponse(404, "not found\n");
    });
  }
  for (const ApiRoute& route : kApiRoutes) {
    auto handler = [this, devices, version, now, answer = route.answer](const HttpRequest& request) {
      const DeviceView& view = devices();  // the reading first: it moves the version on
      return (this->*answer)(ApiCall{request, view, version(), now()});
    };
    if (route.prefix)
      router.GetPrefix(std::string(route.path), std::move(handler));
    else
      router.Get(std::string(route.path), std::move(handler));
  }
}

HttpResponse WebSite::Status(const ApiCall& call) {
  // While the version stands still the stored reply is given again with the same ETag, so a poller
  // can get its 304; call.now then has no effect. haveStatus_ covers the first call, when the
  // version may already equal statusVersion_.
  if (!haveStatus_ || statusVersion_ != call.viewVersion) {
    status_ = StatusReply(call.view, setup_.texts, call.now);
    statusVersion_ = call.viewVersion;
    haveStatus_ = true;
  }
  return ApiResponse(call.request, status_);
}

HttpResponse WebSite::Health(const ApiCall& call) {
  return ApiResponse(call.request,
                     HealthReply(call.view, DataRootReadable(setup_.dataRoot), call.now));
}

HttpResponse WebSite::Texts(const ApiCall& call) {
  return ApiResponse(call.request, TextsReply(setup_.texts));
}

HttpResponse WebSite::Events(const ApiCall& call) {
  std::string error;
  const auto query = ParseEventQuery(call.request, error);
  if (!query)
    return Error(call.request, 400, error);
  return ApiResponse(call.request, EventsReply(setup_.dataRoot, *query));
}

HttpResponse WebSite::History(const ApiCall& call) {
  const std::string_view rest = std::string_view(call.request.path).substr(kHistory.size());
  const size_t slash = rest.find('/');
  // Exactly one slash must remain: 5001/x gives group 5001 and address x, while 5001 and 5001/x/y
  // get the 404.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos)
    return Error(call.request, 404, "use /api/v1/history/GROUP/ADDRESS");
  int32_t day = static_cast<int32_t>(std::floor(call.now));
  if (const auto text = call.request.QueryValue("day")) {
    const auto parsed = ParseDay(*text);
    if (!parsed)
      return Error(call.request, 400, "day is YYYY-MM-DD");
    day = *parsed;
  }
  return ApiResponse(call.request, HistoryReply(call.view, setup_.dataRoot, setup_.separator,
                                                rest.substr(0, slash), rest.substr(slash + 1),
                                                day));
}

HttpResponse WebSite::Stream(const ApiCall& call) {
  return OpenStream(call.view, call.now);
}

HttpResponse WebSite::NoSuchEndpoint(const ApiCall& call) {
  return Error(call.request, 404, "no such endpoint");
}

HttpResponse WebSite::OpenStream(const DeviceView& view, DateTime now) {
  // Asked before the new box is added, or the count would not be 0. A later page must not reset
  // this state, or the pages already open would miss changes not yet told to them.
  if (Streams() == 0) {
    // The first page to listen: changes and events count from here.
    Remember(view, now);
    events_.emplace(setup_.dataRoot);
  }
  // The response's next function keeps the box alive and outboxes_ holds a weak reference, so
  // dropping the response ends the subscription without a call to the site.
  auto box = std::make_shared<std::string>();
  outboxes_.push_back(box);
  HttpResponse response;
  response.contentType = "text/event-stream; charset=utf-8";
  response.body = "retry: 2000\n\n" + StatusMessage(view, now);
  AddSafetyHeaders(response);
  response.next = [box]() -> std::optional<std::string> {
    std::string out;
    // The swap hands over what has gathered and leaves the box empty, so no text goes out twice;
    // with nothing waiting the result is an empty string, not nullopt.
    out.swap(*box);
    return out;
  };
  return response;
}

size_t WebSite::Streams() const {
  size_t open = 0;
  for (const auto& box : outboxes_)
    open += box.expired() ? 0 : 1;
  return open;
}

std::string WebSite::StatusMessage(const DeviceView& view, DateTime now) {
  return Message("status", StatusReply(view, setup_.texts, now).body);
}

void WebSite::Remember(const DeviceView& view, DateTime now) {
  shape_ = Shape(view);
  // Cleared first so that devices gone from the view leave no entry. The JSON kept is the one
  // without the age, or passing time alone would count as a change.
  told_.clear();
  for (const UpsDevice& d : view.devices)
    told_[{d.group, d.number}] = DeviceJson(d, setup_.texts, now, false);
}

void WebSite::StreamTick(const DeviceView& view, DateTime now, SteadyTime steady) {
  std::erase_if(outboxes_, [](const std::weak_ptr<std::string>& box) { return box.expired(); });
  if (outboxes_.empty())
    return;
  std::string out;
  // Groups or devices came, went or changed: one full status replaces the single device messages,
  // and Remember brings told_ up to date so that the next tick does not repeat them.
  if (Shape(view) != shape_) {
    Remember(view, now);
    out = StatusMessage(view, now);
  } else {
    for (const UpsDevice& d : view.devices) {
      std::string json = DeviceJson(d, setup_.texts, now, false);
      std::string& told = told_[{d.group, d.number}];
      if (json == told)
        continue;
      told = std::move(json);
      out += Message("device", DeviceJson(d, setup_.texts, now, true));
    }
  }
  if (events_) {
    for (const std::string& json : events_->NewEvents())
      out += Message("journal", json);
  }
  // With no heartbeat sent so far, one goes out at once. The interval is measured on the steady
  // time, so setting the wall clock does not disturb it.
  if (!lastHeartbeat_ || steady - *lastHeartbeat_ >= kHeartbeatInterval) {
    out += Message("heartbeat", "{\"time\":\"" + Rfc3339(now) + "\"}");
    lastHeartbeat_ = steady;
  }
  if (out.empty())
    return;
  // The text is appended, so what a page has not fetched yet stays in front of it.
  for (const auto& weak : outboxes_) {
    if (const auto box = weak.lock())
      *box += out;
  }
}

}  // namespace korval::bridge
