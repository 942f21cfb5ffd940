// The read-only JSON API of the web page (/api/v1/...): every group and device
// as the kernels left them, the day logs as columns, the health of the data
// root and the texts of the page in the suite's language. Each answer is a
// body with the validators (ETag, Last-Modified) by which a poller that asks
// every second is answered "not modified" for next to nothing. Field names
// are stable (docs/bridge.md); numbers are numbers; times are RFC 3339 with
// the offset of the local time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/devices.h"
#include "common/base/clock.h"
#include "common/base/rfc3339.h"  // the times of the answers
#include "common/formats/language.h"
#include "common/model/vocabulary.h"

namespace korval::bridge {

// The texts of the page: the chosen language file, and for every key it
// lacks the English text built in here.
class WebTexts {
 public:
  WebTexts() = default;
  WebTexts(LanguageFile file, std::string language)
      : file_(std::move(file)), language_(std::move(language)) {}
  std::string Get(std::string_view key) const;
  // The same texts as the vocabulary's source of words (common/model/vocabulary.h).
  WordSource Words() const {
    return [this](const char* key) { return Get(key); };
  }
  const std::string& language() const { return language_; }
  // Every key that the page uses, with its text, as a JSON object.
  std::string Json() const;

 private:
  LanguageFile file_;
  std::string language_ = "English";
};

struct ApiReply {
  int status = 200;
  std::string body;  // JSON, ending with a line feed
  std::string etag;  // with its quotes (and W/ when weak); empty: none
  std::optional<std::chrono::system_clock::time_point> lastModified;
};

// "YYYY-MM-DD" to a day number; nullopt when it is not a real date.
std::optional<int32_t> ParseDay(std::string_view text);
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" with "Z" or "+HH:MM"/"-HH:MM" (or none:
// local time) to seconds since 1970; nullopt when it does not read.
std::optional<int64_t> ParseSince(std::string_view text);

// /api/v1/status. now is local time.
ApiReply StatusReply(const DeviceView& view, const WebTexts& texts, DateTime now);
// One device as /api/v1/status and the stream give it; without the age it
// changes only when the device does.
std::string DeviceJson(const UpsDevice& device, const WebTexts& texts, DateTime now,
                       bool withAge = true);

// /api/v1/health: 200 when the data root reads and every group's display
// file is fresh, else 503 with the same kind of body.
ApiReply HealthReply(const DeviceView& view, bool dataRootReadable, DateTime now);

// /api/v1/history/<group>/<address>?day=: the group and the address are
// looked up in the view; they never become parts of a path themselves.
// day: a day number; separator: the list separator of "UserPath.dat".
ApiReply HistoryReply(const DeviceView& view, const std::string& dataRoot,
                      const std::string& separator, std::string_view group,
                      std::string_view address, int32_t day);

// /api/v1/texts
ApiReply TextsReply(const WebTexts& texts);

// A reply with status and {"error": message}.
ApiReply ErrorReply(int status, std::string_view message);

// A strong ETag of a body.
std::string BodyTag(std::string_view body);

}  // namespace korval::bridge
