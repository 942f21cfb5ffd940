// "UserPath.dat": read by every program, created once by the service or the
// tray manager and never rewritten afterwards; and the one way from it to a
// program's data root.
#include "common/formats/userpath.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/files.h"

namespace korval {

std::optional<UserPath> ReadUserPath(const std::string& programFolder) {
  const std::string path = files::Resolve(programFolder, kUserPathFileName);
  const auto lines = files::ReadLines(path);
  if (!lines) {
    return std::nullopt;
  }
  UserPath result;
  if (!lines->empty()) {
    result.dataRoot = (*lines)[0];
  }
  // The writers put a zero byte on line 2 when the system had no separator.
  if (lines->size() < 2 || (*lines)[1].empty() || (*lines)[1] == std::string(1, '\0')) {
    result.listSeparator.assign(1, ',');
  } else {
    result.listSeparator = (*lines)[1];
  }
  return result;
}

bool CreateUserPath(const std::string& programFolder, const std::string& dataRoot, char separator) {
  const std::string path = files::Resolve(programFolder, kUserPathFileName);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  // Readers take a shared lock; holding ours while writing keeps them from a
  // file that has its root but not yet its separator.
  flock(fd, LOCK_EX);
  std::string bytes = dataRoot;
  bytes += "\r\n";
  bytes += separator;
  const char* data = bytes.data();
  size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  return ok;
}

namespace {

std::string RootWithoutUserPath(WithoutUserPath missing, const DataRootPlaces& places) {
  switch (missing) {
    case WithoutUserPath::ProgramFolder:
      return places.programFolder;
    case WithoutUserPath::CurrentFolder:
      return {};
    case WithoutUserPath::SharedFolder:
    case WithoutUserPath::MakeShared:
      break;
  }
  return places.sharedDataFolder;
}

// The shared data folder (one level) and "UserPath.dat" naming it; another
// program may have written the file meanwhile, and its file is kept.
std::string MakeSharedRoot(const DataRootPlaces& places, const std::string& root) {
  if (!files::IsDirectory(root) && !files::MakeDirectory(root))
    return "Cannot create the data folder " + root;
  CreateUserPath(places.programFolder, root, places.localeSeparator);
  return {};
}

}  // namespace

ResolvedDataRoot ResolveDataRoot(const DataRootPolicy& policy, const DataRootPlaces& places) {
  ResolvedDataRoot result;
  const std::optional<UserPath> userPath =
      policy.readsUserPath ? ReadUserPath(places.programFolder) : std::nullopt;
  if (userPath) {
    result.listSeparator = userPath->listSeparator;
  } else {
    result.listSeparator.assign(1, policy.localeSeparator ? places.localeSeparator : ',');
  }

  std::string& root = result.dataRoot;
  bool makeShared = false;
  if (places.givenRoot) {
    root = *places.givenRoot;
  } else if (!policy.readsUserPath) {
    root = places.sharedDataFolder;
  } else if (!userPath) {
    root = RootWithoutUserPath(policy.missing, places);
    makeShared = policy.missing == WithoutUserPath::MakeShared;
  } else if (!userPath->dataRoot.empty()) {
    root = userPath->dataRoot;
  } else if (policy.empty == WithoutFirstLine::Refuse) {
    result.error =
        "\"" + files::Resolve(places.programFolder, kUserPathFileName) + "\" holds no data root";
    return result;
  } else {
    root = policy.empty == WithoutFirstLine::ProgramFolder ? places.programFolder
                                                           : places.sharedDataFolder;
  }

  if (policy.closingSlash && !root.empty() && root.back() != '/')
    root += '/';
  if (!root.empty())
    files::AddDataRoot(root);
  if (makeShared) {
    result.error = MakeSharedRoot(places, root);
    if (!result.error.empty())
      root.clear();
  }
  return result;
}

}  // namespace korval
