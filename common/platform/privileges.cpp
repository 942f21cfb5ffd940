/*
 * Decides from the effective uid and the data root's owner whether the process changes its
 * identity, and returns an outcome with a message. The switch runs in a fixed order: supplementary
 * groups, then group, then user, because once the user id is given up the kernel no longer allows
 * the group changes. From the moment another owner is found, a failing step ends as Refused
 * through one helper; the earlier returns leave the message empty.
 */
#include "common/platform/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace korval {
namespace {

// An unknown or unreadable gid comes back as its number, so the message still names a group.
std::string GroupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

}  // namespace

PrivilegeDrop DropToDataRootOwner(const std::string& dataRoot, const std::string& program) {
  PrivilegeDrop drop;
  if (geteuid() != 0)
    return drop;
  drop.outcome = PrivilegeDrop::Outcome::KeptRoot;
  struct stat st {};
  if (stat(dataRoot.c_str(), &st) != 0 || st.st_uid == 0)
    return drop;
  const auto refuse = [&](const std::string& why) {
    drop.outcome = PrivilegeDrop::Outcome::Refused;
    drop.message = program + ": the data root " + dataRoot + " belongs to uid " +
                   std::to_string(st.st_uid) + ", and root works on it only as that user, but " +
                   why + "; nothing was done (run it as that user)";
    return drop;
  };
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* owner = nullptr;
  if (getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &owner) != 0 || owner == nullptr)
    return refuse("that uid has no user name");
  const std::string name = owner->pw_name;
  if (initgroups(name.c_str(), st.st_gid) != 0)
    return refuse(std::string("its groups cannot be taken on: ") + std::strerror(errno));
  if (setresgid(st.st_gid, st.st_gid, st.st_gid) != 0)
    return refuse(std::string("the group cannot be taken on: ") + std::strerror(errno));
  if (setresuid(st.st_uid, st.st_uid, st.st_uid) != 0)
    return refuse(std::string("the user cannot be taken on: ") + std::strerror(errno));
  // Tries the way back: setuid(0) must fail here, and success would mean the switch was not final.
  if (setuid(0) == 0 || geteuid() == 0)
    return refuse("root could still come back");
  drop.outcome = PrivilegeDrop::Outcome::Switched;
  drop.message = program + ": started as root; working as " + name + ":" + GroupName(st.st_gid) +
                 ", the owner of the data root " + dataRoot;
  return drop;
}

}  // namespace korval
