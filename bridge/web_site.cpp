#include "bridge/web_site.h"

#include <sys/stat.h>

#include <cmath>

#include "common/files.h"
#include "common/ini_file.h"
#include "common/userpath.h"

namespace korval::bridge {
namespace {

constexpr std::string_view kApi = "/api/v1/";
constexpr std::string_view kHistory = "/api/v1/history/";

std::string Message(std::string_view event, std::string_view data) {
  std::string out = "event: ";
  out += event;
  out += "\ndata: ";
  // A data line never holds a line end: the JSON here is written on one line.
  out += data;
  if (!out.empty() && out.back() == '\n')
    out.pop_back();
  out += "\n\n";
  return out;
}

bool DataRootReadable(const std::string& dataRoot) {
  struct stat info{};
  return ::stat(dataRoot.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(dataRoot.c_str(), R_OK | X_OK) == 0;
}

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
                      uint16_t systemLanguageId) {
  WebSetup setup;
  setup.dataRoot = dataRoot;
  const auto userPath = ReadUserPath(programFolder);
  setup.separator = userPath ? userPath->listSeparator : ",";
  IniFile settings;
  std::string name = "English";
  if (settings.Load(files::Resolve(dataRoot, "KORVALManager.ini"))) {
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

bool WebSite::Serves(std::string_view path) const {
  // Without the page installed, "/" stays the bridge's plain pointer to /metrics.
  return path.substr(0, kApi.size()) == kApi || setup_.files.Find(path) != nullptr;
}

WebSite::Answer WebSite::Respond(const WebRequest& request, const DeviceView& view,
                                 uint64_t viewVersion, DateTime now) {
  if (request.method != "GET" && request.method != "HEAD")
    return {Kind::Reply, TextResponse(request, 405, "only GET and HEAD\n", "Allow: GET, HEAD\r\n")};
  const std::string& path = request.path;
  if (path == "/api/v1/status") {
    if (!haveStatus_ || statusVersion_ != viewVersion) {
      status_ = StatusReply(view, setup_.texts, now);
      statusVersion_ = viewVersion;
      haveStatus_ = true;
    }
    return {Kind::Reply, ApiResponse(request, status_)};
  }
  if (path == "/api/v1/health")
    return {Kind::Reply, ApiResponse(request, HealthReply(view, DataRootReadable(setup_.dataRoot),
                                                          now))};
  if (path == "/api/v1/texts")
    return {Kind::Reply, ApiResponse(request, TextsReply(setup_.texts))};
  if (path == "/api/v1/events") {
    std::string error;
    const auto query = ParseEventQuery(request.query, error);
    if (!query)
      return {Kind::Reply, ApiResponse(request, ErrorReply(400, error))};
    return {Kind::Reply, ApiResponse(request, EventsReply(setup_.dataRoot, *query))};
  }
  if (path.substr(0, kHistory.size()) == kHistory) {
    const std::string_view rest = std::string_view(path).substr(kHistory.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos)
      return {Kind::Reply, ApiResponse(request, ErrorReply(404, "use /api/v1/history/GROUP/ADDRESS"))};
    int32_t day = static_cast<int32_t>(std::floor(now));
    if (const auto text = QueryValue(request.query, "day")) {
      const auto parsed = ParseDay(*text);
      if (!parsed)
        return {Kind::Reply, ApiResponse(request, ErrorReply(400, "day is YYYY-MM-DD"))};
      day = *parsed;
    }
    return {Kind::Reply,
            ApiResponse(request, HistoryReply(view, setup_.dataRoot, setup_.separator,
                                              rest.substr(0, slash), rest.substr(slash + 1), day))};
  }
  if (path == "/api/v1/stream") {
    if (!streaming_) {
      // The first page to listen: the stream's events start from here.
      Remember(view, now);
      events_.emplace(setup_.dataRoot);
      streaming_ = true;
    }
    return {Kind::Stream, StreamHead() + "retry: 2000\n\n" + StatusMessage(view, now)};
  }
  if (path.substr(0, kApi.size()) == kApi)
    return {Kind::Reply, ApiResponse(request, ErrorReply(404, "no such endpoint"))};
  if (const WebFile* file = setup_.files.Find(path))
    return {Kind::Reply, FileResponse(request, *file)};
  return {Kind::Reply, TextResponse(request, 404, "not found\n")};
}

std::string WebSite::StatusMessage(const DeviceView& view, DateTime now) {
  return Message("status", StatusReply(view, setup_.texts, now).body);
}

void WebSite::Remember(const DeviceView& view, DateTime now) {
  shape_ = Shape(view);
  told_.clear();
  for (const UpsDevice& d : view.devices)
    told_[{d.group, d.number}] = DeviceJson(d, setup_.texts, now, false);
}

std::string WebSite::StreamChanges(const DeviceView& view, DateTime now) {
  if (Shape(view) != shape_) {
    Remember(view, now);
    return StatusMessage(view, now);
  }
  std::string out;
  for (const UpsDevice& d : view.devices) {
    std::string json = DeviceJson(d, setup_.texts, now, false);
    std::string& told = told_[{d.group, d.number}];
    if (json == told)
      continue;
    told = std::move(json);
    out += Message("device", DeviceJson(d, setup_.texts, now, true));
  }
  return out;
}

std::string WebSite::StreamEvents() {
  if (!events_)
    return {};
  std::string out;
  for (const std::string& json : events_->NewEvents())
    out += Message("journal", json);
  return out;
}

std::string WebSite::Heartbeat(DateTime now) {
  return Message("heartbeat", "{\"time\":\"" + Rfc3339(now) + "\"}");
}

}  // namespace korval::bridge
