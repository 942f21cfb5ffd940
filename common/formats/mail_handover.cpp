#include "common/formats/mail_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace korval {
namespace {

using nlohmann::json;

std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<json> Parse(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return std::nullopt;
  return value;
}

template <typename T>
T Get(const json& object, const char* key, T fallback) {
  const auto found = object.find(key);
  if (found == object.end())
    return fallback;
  try {
    return found->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

json RowJson(const DigestRow& row) {
  return json{{"time", row.firstTime}, {"first", row.firstTime}, {"last", row.lastTime},
              {"count", row.count},    {"group", row.group},     {"device", row.device},
              {"address", row.address}, {"name", row.name},       {"code", row.code},
              {"text", row.text}};
}

std::optional<MailOutcome> OutcomeOf(const std::string& name) {
  for (MailOutcome outcome : {MailOutcome::Sent, MailOutcome::Transient, MailOutcome::Permanent})
    if (name == OutcomeName(outcome))
      return outcome;
  return std::nullopt;
}

}  // namespace

const char* OutcomeName(MailOutcome outcome) {
  switch (outcome) {
    case MailOutcome::Sent:
      return "sent";
    case MailOutcome::Transient:
      return "transient";
    case MailOutcome::Permanent:
      return "permanent";
  }
  return "transient";
}

std::string FormatDigest(const MailDigest& digest) {
  json rows = json::array();
  for (const DigestRow& row : digest.rows)
    rows.push_back(RowJson(row));
  return Dump(json{{"id", digest.id}, {"overflow", digest.overflow}, {"events", rows}});
}

std::optional<MailDigest> ParseDigest(std::string_view text) {
  const auto value = Parse(text);
  if (!value)
    return std::nullopt;
  const auto events = value->find("events");
  if (events == value->end() || !events->is_array())
    return std::nullopt;
  MailDigest digest;
  digest.id = Get<uint64_t>(*value, "id", 0);
  digest.overflow = Get<uint64_t>(*value, "overflow", 0);
  for (const json& item : *events) {
    if (!item.is_object())
      return std::nullopt;
    DigestRow row;
    row.firstTime = Get<std::string>(item, "first", "");
    row.lastTime = Get<std::string>(item, "last", row.firstTime);
    row.count = std::max<int64_t>(1, Get<int64_t>(item, "count", 1));
    row.group = Get<uint16_t>(item, "group", 0);
    row.device = Get<int>(item, "device", 0);
    row.address = Get<std::string>(item, "address", "");
    row.name = Get<std::string>(item, "name", "");
    row.code = Get<int>(item, "code", 0);
    row.text = Get<std::string>(item, "text", "");
    digest.rows.push_back(std::move(row));
  }
  return digest;
}

std::string FormatResult(const MailResult& result) {
  json recipients = json::array();
  for (const RecipientResult& r : result.recipients)
    recipients.push_back(json{{"address", r.address}, {"code", r.code}, {"reply", r.reply}});
  return Dump(json{{"id", result.id},
                   {"outcome", OutcomeName(result.outcome)},
                   {"reply", result.reply},
                   {"time", result.time},
                   {"recipients", recipients}});
}

std::optional<MailResult> ParseResult(std::string_view text) {
  const auto value = Parse(text);
  if (!value)
    return std::nullopt;
  const auto outcome = OutcomeOf(Get<std::string>(*value, "outcome", ""));
  if (!outcome)
    return std::nullopt;
  MailResult result;
  result.id = Get<uint64_t>(*value, "id", 0);
  result.outcome = *outcome;
  result.reply = Get<std::string>(*value, "reply", "");
  result.time = Get<std::string>(*value, "time", "");
  const auto recipients = value->find("recipients");
  if (recipients != value->end() && recipients->is_array()) {
    for (const json& item : *recipients) {
      if (!item.is_object())
        continue;
      result.recipients.push_back({Get<std::string>(item, "address", ""),
                                   Get<int>(item, "code", 0), Get<std::string>(item, "reply", "")});
    }
  }
  return result;
}

std::string FormatState(const MailState& state) {
  return Dump(json{{"mail", state.mailOn},
                   {"notify", state.notifyOn},
                   {"queued", state.queued},
                   {"overflow", state.overflow},
                   {"lastMail", state.lastMailTime},
                   {"lastResult", state.lastResult},
                   {"lastReply", state.lastReply},
                   {"nextTry", state.nextTry}});
}

std::optional<MailState> ParseState(std::string_view text) {
  const auto value = Parse(text);
  if (!value)
    return std::nullopt;
  MailState state;
  state.mailOn = Get<bool>(*value, "mail", false);
  state.notifyOn = Get<bool>(*value, "notify", false);
  state.queued = Get<uint64_t>(*value, "queued", 0);
  state.overflow = Get<uint64_t>(*value, "overflow", 0);
  state.lastMailTime = Get<std::string>(*value, "lastMail", "");
  state.lastResult = Get<std::string>(*value, "lastResult", "");
  state.lastReply = Get<std::string>(*value, "lastReply", "");
  state.nextTry = Get<std::string>(*value, "nextTry", "");
  return state;
}

std::string NotifyJson(const MailDigest& digest) {
  json rows = json::array();
  for (const DigestRow& row : digest.rows)
    rows.push_back(RowJson(row));
  return Dump(rows);
}

bool WriteFileWhole(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0)
    return false;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      close(fd);
      unlink(temporary.c_str());
      return false;
    }
    written += static_cast<size_t>(n);
  }
  const bool synced = fsync(fd) == 0;
  if (close(fd) != 0 || !synced || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

std::string FormatResultWithin(const MailResult& result, size_t limit) {
  std::string text = FormatResult(result);
  MailResult smaller = result;
  for (size_t cut = limit; text.size() > limit && cut > 0; cut /= 2) {
    // Invalid UTF-8 left by a cut becomes U+FFFD in the text.
    if (smaller.reply.size() > cut)
      smaller.reply.resize(cut);
    for (RecipientResult& r : smaller.recipients)
      if (r.reply.size() > cut)
        r.reply.resize(cut);
    text = FormatResult(smaller);
  }
  while (text.size() > limit && !smaller.recipients.empty()) {
    smaller.recipients.pop_back();
    text = FormatResult(smaller);
  }
  while (text.size() > limit && !smaller.reply.empty()) {
    smaller.reply.clear();
    text = FormatResult(smaller);
  }
  return text;
}

ReservedFile::ReservedFile(std::string path, size_t room)
    : path_(std::move(path)), temporary_(path_ + ".tmp"), room_(room) {
  fd_ = open(temporary_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd_ < 0) {
    Fail("create", errno);
    return;
  }
  // posix_fallocate returns its error instead of setting errno.
  if (const int error = posix_fallocate(fd_, 0, static_cast<off_t>(room_)); error != 0) {
    Fail("reserve room in", error);
    close(fd_);
    fd_ = -1;
    unlink(temporary_.c_str());
  }
}

ReservedFile::~ReservedFile() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(temporary_.c_str());
  }
}

void ReservedFile::Fail(const char* step, int error) {
  error_ = std::string("cannot ") + step + " \"" + temporary_ + "\": " + std::strerror(error);
}

bool ReservedFile::Commit(std::string_view bytes) {
  if (fd_ < 0)
    return false;
  if (bytes.size() > room_) {
    error_ = "the text for \"" + path_ + "\" does not fit its room";
    return false;
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = pwrite(fd_, bytes.data() + written, bytes.size() - written,
                             static_cast<off_t>(written));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      Fail("write", n < 0 ? errno : ENOSPC);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  // Cutting the file back frees blocks and needs none.
  if (ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0) {
    Fail("cut", errno);
    return false;
  }
  if (fsync(fd_) != 0) {
    Fail("flush", errno);
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 || rename(temporary_.c_str(), path_.c_str()) != 0) {
    Fail("rename", errno);
    unlink(temporary_.c_str());
    return false;
  }
  const size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

std::string LocalTimeRfc3339(int64_t epochSeconds) {
  const std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  const long offset = local.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', (magnitude / 60) % 100,
                magnitude % 60);
  return buffer;
}

}  // namespace korval
