// korvalctl doctor: a look at the whole data root as the suite wants it to
// be, for a data root made by an older version, restored from a backup or
// tampered with. Every folder belongs to the data root's group and is 2770,
// every file 0660, nothing is a link, everything belongs to root, the data
// root's owner or a member of its group, and no temporary file of a writer
// that ended is left. --fix mends what can be mended.
//
// The walk holds each folder open and never follows a link; what it mends it
// mends through a descriptor of the entry it looked at. A file with more than
// one name is never given other modes (its other name may be outside the data
// root), and nothing is ever opened for writing.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/formats/data_root.h"
#include "common/formats/ini_file.h"
#include "common/formats/mail_keys.h"
#include "common/model/event_codes.h"
#include "common/model/event_selection.h"
#include "common/platform/files.h"
#include "korvalctl/context.h"
#include "common/model/operator_text.h"

namespace korval::ctl {
namespace {

constexpr const char* kDoctorHelp = R"(usage: korvalctl doctor [--fix] [--json]

Checks the whole data root: each folder of the data root's group and mode
2770 (setgid, so that what is made in it gets the group), each file 0660, no
symbolic links, no owners outside the group (besides root and the data root's
owner), no special files, no temporary files left by a writer that ended, no
file with a second name (hard link). Nothing is followed or read through a link.

  --fix    mends what it finds: sets group and mode, removes links, special
           files and stale temporary files (never their targets); a file of
           another owner is given to the data root's owner (as root only); a
           file with a second name is only reported
  --json   one JSON document instead of the lines

Also notes (never a finding) an [Email] Events list that names codes but
leaves out the group events (121-125: monitoring of a group stopped, failing,
running again, its kernel not ticking, ticking again).

Exit status: 0 when nothing is (left) wrong, 1 otherwise; a note alone is 0.
)";

// A writer's temporary file counts as stale after this time: it lives for the
// few microseconds between its write and its link.
constexpr time_t kStaleSeconds = 60;
constexpr int kMaxDepth = 16;

struct Problem {
  Problem(std::string path_, std::string kind_, std::string found_, std::string expected_,
          bool mended_ = false, std::string note_ = {})
      : path(std::move(path_)), kind(std::move(kind_)), found(std::move(found_)),
        expected(std::move(expected_)), mended(mended_), note(std::move(note_)) {}
  std::string path;  // below the data root, "" for the data root itself
  std::string kind;  // link, hard-link, special, stale, group, mode, owner
  std::string found;
  std::string expected;
  bool mended = false;
  std::string note;  // why it was not mended
};

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string UserName(uid_t uid) {
  if (const passwd* pw = getpwuid(uid))
    return pw->pw_name;
  return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  if (const group* gr = getgrgid(gid))
    return gr->gr_name;
  return "gid " + std::to_string(gid);
}

// ".<name>.<pid>.<count>.tmp", as the command writers make them.
bool IsWriterTemporary(const std::string& name) {
  if (name.size() < 8 || name[0] != '.' || !name.ends_with(".tmp"))
    return false;
  const std::string stem = name.substr(0, name.size() - 4);
  const size_t count = stem.rfind('.');
  if (count == std::string::npos || count == 0)
    return false;
  const size_t pid = stem.rfind('.', count - 1);
  if (pid == std::string::npos || pid == 0)
    return false;
  const auto digits = [](const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), ::isdigit);
  };
  return digits(stem.substr(pid + 1, count - pid - 1)) && digits(stem.substr(count + 1));
}

class Doctor {
 public:
  Doctor(bool fix, const struct stat& root) : fix_(fix), root_(root) {}

  void Root(int fd) {
    const mode_t mode = root_.st_mode & 07777;
    if (mode != files::kSharedFolderMode) {
      Problem p{"", "mode", Octal(mode), Octal(files::kSharedFolderMode)};
      if (fix_)
        Mend(p, fchmod(fd, files::kSharedFolderMode) == 0);
      problems_.push_back(p);
    }
  }

  void Folder(int dir, const std::string& path, int depth) {
    DIR* listing = fdopendir(dup(dir));
    if (listing == nullptr) {
      problems_.push_back({path, "unreadable", std::strerror(errno), "a folder the group reads"});
      return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      Entry(dir, name, path.empty() ? name : path + "/" + name, depth);
  }

  const std::vector<Problem>& problems() const { return problems_; }
  size_t checked() const { return checked_; }

 private:
  void Mend(Problem& p, bool done) {
    p.mended = done;
    if (!done)
      p.note = std::strerror(errno);
  }

  void Entry(int dir, const std::string& name, const std::string& path, int depth) {
    ++checked_;
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return;  // gone meanwhile
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target - 1);
      Problem p{path, "link", n > 0 ? std::string(target, size_t(n)) : "?", "no link"};
      if (fix_)
        Mend(p, unlinkat(dir, name.c_str(), 0) == 0);
      problems_.push_back(p);
      return;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      Problem p{path, "special", "not a file or folder", "files and folders only"};
      if (fix_)
        Mend(p, unlinkat(dir, name.c_str(), 0) == 0);
      problems_.push_back(p);
      return;
    }
    if (S_ISREG(st.st_mode) && IsWriterTemporary(name) &&
        time(nullptr) - st.st_mtime > kStaleSeconds) {
      Problem p{path, "stale", "a temporary file of a writer that ended", "none"};
      if (fix_)
        Mend(p, unlinkat(dir, name.c_str(), 0) == 0);
      problems_.push_back(p);
      return;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      problems_.push_back({path, "hard-link", std::to_string(st.st_nlink) + " names", "one name",
                           false, "its other names may be outside the data root: remove it by hand"});
      return;
    }
    // The entry itself, held open: what is mended is what was looked at.
    const int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_PATH;
    const int fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return;
    struct stat held {};
    if (fstat(fd, &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev ||
        (S_ISREG(held.st_mode) && held.st_nlink > 1)) {
      close(fd);
      return;  // replaced meanwhile; the next look sees the new one
    }
    CheckOwner(fd, held, path);
    CheckGroupAndMode(fd, held, path);
    if (S_ISDIR(held.st_mode)) {
      if (depth < kMaxDepth)
        Folder(fd, path, depth + 1);
      else
        problems_.push_back({path, "depth", "deeper than " + std::to_string(kMaxDepth), "", false,
                             "not looked into"});
    }
    close(fd);
  }

  bool InGroup(uid_t uid) {
    if (uid == 0 || uid == root_.st_uid)
      return true;
    if (const auto known = members_.find(uid); known != members_.end())
      return known->second;
    bool member = false;
    if (const passwd* pw = getpwuid(uid)) {
      int count = 64;
      std::vector<gid_t> groups(static_cast<size_t>(count));
      if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
      }
      groups.resize(static_cast<size_t>(std::max(count, 0)));
      member = std::find(groups.begin(), groups.end(), root_.st_gid) != groups.end();
    }
    members_[uid] = member;
    return member;
  }

  void CheckOwner(int fd, const struct stat& st, const std::string& path) {
    if (InGroup(st.st_uid))
      return;
    Problem p{path, "owner", UserName(st.st_uid),
              "root, " + UserName(root_.st_uid) + " or a member of " + GroupName(root_.st_gid)};
    if (fix_) {
      if (geteuid() != 0) {
        p.note = "only root gives a file to another user";
      } else {
        Mend(p, fchownat(fd, "", root_.st_uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0);
      }
    }
    problems_.push_back(p);
  }

  void CheckGroupAndMode(int fd, const struct stat& st, const std::string& path) {
    const bool folder = S_ISDIR(st.st_mode);
    if (st.st_gid != root_.st_gid) {
      Problem p{path, "group", GroupName(st.st_gid), GroupName(root_.st_gid)};
      if (fix_)
        Mend(p, fchownat(fd, "", static_cast<uid_t>(-1), root_.st_gid, AT_EMPTY_PATH) == 0);
      problems_.push_back(p);
    }
    const mode_t want = folder ? files::kSharedFolderMode : files::kSharedFileMode;
    const mode_t mode = st.st_mode & 07777;
    if (mode != want) {
      Problem p{path, "mode", Octal(mode), Octal(want)};
      if (fix_) {
        // An O_PATH descriptor takes no fchmod; its /proc name reaches the
        // same file, never a link.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        Mend(p, folder ? fchmod(fd, want) == 0 : chmod(self.c_str(), want) == 0);
      }
      problems_.push_back(p);
    }
  }

  bool fix_;
  struct stat root_;
  std::vector<Problem> problems_;
  std::map<uid_t, bool> members_;
  size_t checked_ = 0;
};

// A note on [Email] Events: a list that names codes mails only those, and one
// written before the group events existed says nothing when monitoring of a
// group stops. Meant or not, that is the administrator's choice: a note.
std::vector<std::string> EventListNotes(const std::string& dataRoot) {
  IniFile ini;
  if (!ini.Load(files::Resolve(dataRoot, kManagerSettingsFileName)))
    return {};
  const std::string events = ini.GetString("Email", kEventsKey, "");
  const std::optional<std::set<int>> codes = ParseEventCodes(events);
  if (!codes || codes->empty())
    return {};  // every code, or a list the mail settings report themselves
  std::set<int> missing;
  for (const EventCodeInfo& row : kEventCodes)
    if (IsGroupEvent(row.code) && !codes->count(row.code))
      missing.insert(row.code);
  if (missing.empty())
    return {};
  return {"[Email] Events \"" + events + "\" leaves out the group events " +
          FormatEventCodes(missing) +
          ": no mail tells that monitoring of a group stopped (add them with korvalctl mail "
          "set --events, unless that is meant)"};
}

}  // namespace

int DoctorCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kDoctorHelp;
    return kExitOk;
  }
  bool fix = false;
  bool json = false;
  while (!args.empty()) {
    const std::string word = args.take();
    if (word == "--fix")
      fix = true;
    else if (word == "--json")
      json = true;
    else
      return Usage(ctx, "unknown argument " + Quoted(word) + " of doctor");
  }
  // The data root itself may be a link (to where the data really live).
  const int root = open(ctx.dataRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (root < 0 || fstat(root, &st) != 0) {
    if (root >= 0)
      close(root);
    return Failed(ctx, "cannot open the data root " + Printable(ctx.dataRoot) + ": " +
                           std::strerror(errno));
  }
  Doctor doctor(fix, st);
  doctor.Root(root);
  doctor.Folder(root, "", 0);
  close(root);

  size_t left = 0;
  for (const Problem& p : doctor.problems())
    left += p.mended ? 0 : 1;
  const std::vector<std::string> notes = EventListNotes(ctx.dataRoot);
  if (json) {
    nlohmann::ordered_json out;
    out["dataRoot"] = ctx.dataRoot;
    out["owner"] = UserName(st.st_uid);
    out["group"] = GroupName(st.st_gid);
    out["checked"] = doctor.checked();
    out["problems"] = nlohmann::ordered_json::array();
    for (const Problem& p : doctor.problems()) {
      nlohmann::ordered_json item;
      item["path"] = p.path;
      item["kind"] = p.kind;
      item["found"] = p.found;
      item["expected"] = p.expected;
      item["mended"] = p.mended;
      if (!p.note.empty())
        item["note"] = p.note;
      out["problems"].push_back(item);
    }
    out["left"] = left;
    out["notes"] = notes;
    ctx.out() << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    ctx.out() << "data root " << Printable(ctx.dataRoot) << " (owner " << UserName(st.st_uid)
              << ", group " << GroupName(st.st_gid) << "): " << doctor.checked()
              << " entries checked\n";
    for (const Problem& p : doctor.problems()) {
      ctx.out() << (p.path.empty() ? std::string(".") : Printable(p.path)) << ": " << p.kind
                << ": " << Printable(p.found);
      if (!p.expected.empty())
        ctx.out() << ", wanted " << Printable(p.expected);
      if (p.mended)
        ctx.out() << "; mended";
      else if (!p.note.empty())
        ctx.out() << "; not mended: " << Printable(p.note);
      ctx.out() << "\n";
    }
    for (const std::string& note : notes)
      ctx.out() << "note: " << Printable(note) << "\n";
    if (doctor.problems().empty())
      ctx.out() << "nothing wrong\n";
    else
      ctx.out() << doctor.problems().size() << " found, " << left << " left"
                << (fix || left == 0 ? "" : " (korvalctl doctor --fix mends what it can)") << "\n";
  }
  return left == 0 ? kExitOk : kExitFailed;
}

}  // namespace korval::ctl
