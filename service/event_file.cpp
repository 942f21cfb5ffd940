#include "service/event_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "common/platform/files.h"

namespace korval::service {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " \"" + path + "\"");
}

}  // namespace

std::optional<std::string> WatchEventFile(const std::string& path) {
  // Never created here; a first append may create it just after the open
  // found nothing, which is no fault.
  std::optional<files::LockedFile> file;
  for (int attempt = 0; attempt < 2; ++attempt) {
    file.emplace(path, files::LockedFile::Mode::ReadWrite, false);
    if (file->ok())
      break;
    if (!files::Exists(path))
      return std::nullopt;
  }
  if (!file->ok())
    Fail("Cannot open file", path);
  struct stat st {};
  if (fstat(file->fd(), &st) != 0)
    Fail("Cannot read file", path);
  auto bytes = file->ReadAt(0, static_cast<size_t>(st.st_size));
  if (!bytes)
    Fail("Cannot read file", path);
  const std::string text(bytes->begin(), bytes->end());
  const auto lines = files::SplitLines(text);
  std::string last = lines.empty() ? std::string() : lines.back();
  if (lines.size() <= kKeptEventLines)
    return last;

  // Drop the first line with its line end (CR LF, CR or LF); the rest stays
  // byte for byte.
  size_t cut = text.find_first_of("\r\n");
  cut += (text[cut] == '\r' && cut + 1 < text.size() && text[cut + 1] == '\n') ? 2 : 1;
  const auto* rest = reinterpret_cast<const uint8_t*>(text.data()) + cut;
  const size_t restSize = text.size() - cut;
  if (!file->WriteAt(0, std::span<const uint8_t>(rest, restSize)) ||
      ftruncate(file->fd(), static_cast<off_t>(restSize)) != 0)
    Fail("Cannot write file", path);
  return last;
}

}  // namespace korval::service
